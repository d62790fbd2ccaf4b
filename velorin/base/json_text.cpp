/*
 * Writes JSON values as text and reads outside text into JSON values. For writing, to_json_text
 * picks the separators and Writer walks the value recursively, appending to a single string, with
 * append_string and format_double handling the leaves. For reading, both parse functions count
 * brackets over the raw text before nlohmann's parser sees it, so over-deep input is refused
 * without any recursion. They differ in how failure comes back: a discarded value with a fault
 * code, or an exception. Nothing is kept between calls.
 */
#include "velorin/base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "velorin/base/utf8.h"

namespace velorin {
namespace {

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) append_hex4(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    // The loop relies on decode to move i past the whole sequence; nothing else advances it for
    // bytes of 0x80 and above.
    char32_t cp = utf8::decode(s, i);
    if (!ensure_ascii) {
      utf8::append(out, cp);
    } else if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

// opt is a reference, so the options must outlive the writer. item_sep is settled beforehand
// because its default depends on the indent.
struct Writer {
  const JsonTextOptions& opt;
  std::string out;
  const char* item_sep;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth * opt.indent), ' ');
  }

  void write(const json& v, int depth) {
    switch (v.type()) {
      case json::value_t::null: out += "null"; break;
      case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case json::value_t::number_float: out += format_double(v.get<double>()); break;
      case json::value_t::string: append_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
      case json::value_t::array: {
        // Empty containers are written before any newline is added, so they stay on one line even
        // in indented output.
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          first = false;
          // An indent of 0 still puts each item on its own line, with no blanks before it; only a
          // negative indent keeps everything on one line.
          if (opt.indent >= 0) newline(depth + 1);
          write(item, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out += ']';
        break;
      }
      case json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent >= 0) newline(depth + 1);
          append_string(out, it.key(), opt.ensure_ascii);
          out += opt.key_separator;
          write(it.value(), depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out += '}';
        break;
      }
      case json::value_t::binary: out += "null"; break;
      // A discarded value adds nothing, so at the top level the result is an empty string.
      case json::value_t::discarded: break;
    }
  }
};

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // -0.0 compares equal to 0.0, so the sign has to be read from its bit.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out as fixed or scientific by the decimal
  // point's position: fixed for 1e-4 <= |x| < 1e16, scientific otherwise.
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. It
  // writes no terminating zero, hence the string built from the pointer range.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  auto epos = s.find('e');
  std::string mantissa = s.substr(0, epos);
  int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int decpt = exp10 + 1;  // value = 0.d1d2... x 10^decpt
  std::string out = negative ? "-" : "";
  // 1234.5 arrives as digits 12345 with decpt 4 and is split into 1234.5. 30.0 has the single
  // digit 3 and decpt 2, so it is padded to 30 and given ".0". 0.0001 has decpt -3 and gets three
  // zeros after "0.", while 0.00001 has decpt -4 and becomes 1e-05.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += ebuf;
  }
  return out;
}

// A single pass with no stack of its own: ["]",[1]] gives 2, because the bracket inside the string
// is skipped. A stray closing bracket can push depth below zero and make later ones count too low,
// but the parser stops at that stray bracket anyway.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

json parse_json_text(std::string_view text, JsonTextFault* fault) {
  // Exactly 256 levels pass; the scan stops at 257 and the text is refused.
  if (json_nesting_depth(text) > MAX_JSON_DEPTH) {
    if (fault) *fault = JsonTextFault::too_deep;
    return json(json::value_t::discarded);
  }
  json value = json::parse(text, nullptr, false);
  if (fault) *fault = value.is_discarded() ? JsonTextFault::not_json : JsonTextFault::none;
  return value;
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("the text is nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep") {}

json parse_json_text_or_throw(std::string_view text) {
  if (json_nesting_depth(text) > MAX_JSON_DEPTH) throw JsonTooDeep();
  return json::parse(text);
}

std::string to_json_text(const json& value, const JsonTextOptions& options) {
  Writer w{options, {}, options.item_separator ? options.item_separator : (options.indent >= 0 ? "," : ", ")};
  w.write(value, 0);
  // out is a member, not a local variable, so without the move the whole text would be copied.
  return std::move(w.out);
}

}  // namespace velorin
