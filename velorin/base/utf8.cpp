/*
 * Walks UTF-8 text one code point at a time through decode, which moves a byte index forward, so
 * checking, trimming, cutting, counting and line splitting agree on where a character begins and
 * on how malformed bytes are grouped. The functions that return views point into the caller's
 * text, which must outlive them; sanitize and the ASCII case functions build new strings.
 */
#include "velorin/base/utf8.h"

namespace velorin::utf8 {

// Needs i below text.size(), since the first byte is read unchecked. The index moves forward on
// every path, which is what ends the loops that call this. E2 82 AC gives 0x02, then 0x82, then
// 0x20AC, six bits being added per continuation byte.
char32_t decode(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
    // After E0 a second byte below A0 would spell a value under 0x800, an overlong form; after ED
    // one above 9F would spell a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT;
  }
  size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    if (k >= text.size()) {
      i = k;
      return REPLACEMENT;
    }
    unsigned char b = byte(k);
    unsigned char low = n == 0 ? lo : 0x80, high = n == 0 ? hi : 0xBF;
    if (b < low || b > high) {
      // The byte that does not fit is left for the next call: E2 41 yields U+FFFD and then the
      // letter A.
      i = k;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

// The value is not checked, so the caller must pass a real code point, not a surrogate.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = decode(text, i);
    // U+FFFD may also be genuinely present in the text, as EF BF BD; only those exact bytes tell
    // it from a decoding error.
    if (cp == REPLACEMENT && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // Copy runs of ASCII at once.
      while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    char32_t cp = decode(text, i);
    if (cp == REPLACEMENT) append(out, REPLACEMENT);
    else out.append(text.substr(start, i - start));
  }
  return out;
}

bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_whitespace(decode(text, next))) break;
    begin = next;
  }
  // Decoding only goes forward, so the end is found by remembering where the last non-blank code
  // point stopped. Inner white space is kept, and an all-blank text gives an empty view.
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    char32_t cp = decode(text, i);
    if (!is_whitespace(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view cut(std::string_view text, size_t max_code_points) {
  if (text.size() <= max_code_points) return text;  // never more code points than bytes
  size_t i = 0;
  for (size_t n = 0; n < max_code_points && i < text.size(); ++n) decode(text, i);
  return text.substr(0, i);
}

size_t length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) decode(text, i);
  return n;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = decode(text, i);
    bool brk = cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
               cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) continue;
    lines.push_back(text.substr(start, at - start));
    // CR LF counts as one break: in "a\r\nb" the index moves on to 3, so no empty line appears
    // between a and b.
    if (cp == 0x0D && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace velorin::utf8
