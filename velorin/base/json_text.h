#pragma once
// JSON text as Velorin writes it to the page, to its files and into request URLs.
//
// - keys in the value's own order;
// - doubles in their shortest round-trip form, always with a fraction or an exponent
//   (30.0, 0.1, 1e-05, 1e+16), integers as integers;
// - non-finite doubles (which no file or reply should hold) as null, so the text stays JSON;
// - optionally every non-ASCII character as a \uXXXX escape (surrogate pairs above U+FFFF);
// - without indent: ", " between items and ": " after keys; with an indent of n: one item
//   per line, n blanks per level, "," at line ends and ": " after keys.
#include <stdexcept>
#include <string>
#include <string_view>

#include "velorin/base/json.h"

namespace velorin {

struct JsonTextOptions {
  int indent = -1;           // -1: all on one line
  bool ensure_ascii = true;  // escape non-ASCII characters
  const char* item_separator = nullptr;  // default ", " on one line, "," when indented
  const char* key_separator = ": ";
};

std::string to_json_text(const json& value, const JsonTextOptions& options = {});

// A double in its shortest round-trip decimal form ("30.0", "0.1", "1e-05").
std::string format_double(double value);

// Reading JSON that comes from outside (a request, a web reply, a file, the phone). The
// values are copied, compared and written recursively, so text nested deeper than this
// (arrays and objects) is refused before it is parsed: 52,000 levels overflow the stack.
inline constexpr int MAX_JSON_DEPTH = 256;

enum class JsonTextFault { none, not_json, too_deep };

// Depth of the deepest array or object in `text`, counted outside strings; counting stops
// once `limit` is passed. Text that is not JSON gives some number; the parser decides.
int json_nesting_depth(std::string_view text, int limit = MAX_JSON_DEPTH);

// The value of `text`, or a discarded value (is_discarded()) when the text is not JSON or
// is nested deeper than MAX_JSON_DEPTH; `fault` says which.
json parse_json_text(std::string_view text, JsonTextFault* fault = nullptr);

// Thrown by parse_json_text_or_throw for text nested deeper than MAX_JSON_DEPTH.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// The value of `text`; throws JsonTooDeep, or nlohmann's parse_error (which names the
// line and column) for text that is not JSON.
json parse_json_text_or_throw(std::string_view text);

}  // namespace velorin
