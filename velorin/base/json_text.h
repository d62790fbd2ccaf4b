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
#include <string>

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

}  // namespace velorin
