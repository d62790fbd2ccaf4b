#include "velorin/base/decimal.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>
#include <system_error>

namespace velorin {

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() < text.size() && digits.starts_with('-'))) return std::nullopt;
  double result = 0.0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, result);
  if (stop != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
#ifdef _WIN32
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    result = _strtod_l(std::string(digits).c_str(), nullptr, c_locale);
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    result = strtod_l(std::string(digits).c_str(), nullptr, c_locale);
#endif
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return result;
}

}  // namespace velorin
