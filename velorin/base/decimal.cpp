/*
 * Checks the text against a strict grammar before converting it, so what is accepted does not
 * depend on the converter's own rules. The sign is taken off first and put back last, and the
 * special words are matched before the grammar, which knows only digits, point and exponent.
 */
#include "velorin/base/decimal.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace velorin {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [. digits] [e [sign] digits], with at least one digit before the exponent.
bool is_decimal_literal(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // "5." and ".5" pass with one digit each, while "." stops here.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    // Only one sign is removed, so "+-1" leaves "-1", which the grammar refuses.
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_literal(body)) return std::nullopt;
  double result = 0.0;
  auto [stop, ec] = std::from_chars(body.data(), body.data() + body.size(), result);
  // "1e400" ends up infinite and "1e-400" zero.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod gives the infinity or the zero.
#ifdef _WIN32
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    result = _strtod_l(std::string(body).c_str(), nullptr, c_locale);
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The fixed "C" locale keeps the point as decimal separator, and the copy supplies the
    // terminating null that a string_view may lack.
    result = strtod_l(std::string(body).c_str(), nullptr, c_locale);
#endif
  } else if (ec != std::errc() || stop != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

}  // namespace velorin
