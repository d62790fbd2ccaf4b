#pragma once
// Reading decimal numbers from text the same way whatever the process's locale.
#include <optional>
#include <string_view>

namespace velorin {

// A decimal floating-point literal: optional "+" or "-", digits with an optional "."
// (at least one digit), an optional exponent; "inf", "infinity" and "nan" in any letter
// case are accepted too (a NaN never carries a sign). No white space, no hexadecimal,
// and no "nan(...)". A value too large for a double is infinite, too small is zero.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace velorin
