/*
 * Converts loosely typed JSON by switching on the kind actually stored; what does not convert
 * comes back as nullopt instead of an exception. The member helpers all go through field, which
 * answers a shared null for an absent key or a non-object, so missing, flag and string_field need
 * no checks of their own.
 */
#include "velorin/base/json_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velorin/base/decimal.h"
#include "velorin/base/json_text.h"
#include "velorin/base/utf8.h"

namespace velorin {
namespace {

// An optional sign and decimal digits, nothing else; nullopt also when out of range.
std::optional<long long> parse_integer(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  }
  // strtoll needs a terminating zero, which a string_view does not promise. It sets errno only on
  // failure, so errno is cleared first to keep an older ERANGE from being taken for this one.
  std::string copy(s);
  errno = 0;
  long long v = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> to_number(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return parse_decimal(utf8::trim_ascii(value.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::optional<long long> to_whole(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return value.get<long long>();
    case json::value_t::number_unsigned: {
      auto u = value.get<unsigned long long>();
      // Anything above 9223372036854775807 would turn negative in the cast, so it does not
      // convert.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      // Casting a double outside the range of long long is undefined. The bound sits a little
      // below 2^63 (about 9.223e18), so values in that narrow gap are refused too; -2.7 becomes
      // -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<long long>(std::trunc(d));
    }
    case json::value_t::string: return parse_integer(utf8::trim_ascii(value.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<long long>() != 0;
    case json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    // Only the length counts: the strings "0" and "false" are true.
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return true;
  }
}

// The fallback replaces null alone; an empty string is returned empty. Booleans take the default
// branch and come out as "true" or "false".
std::string to_text(const json& value, const std::string& fallback) {
  switch (value.type()) {
    case json::value_t::null: return fallback;
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::number_integer: return std::to_string(value.get<long long>());
    case json::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case json::value_t::number_float: return format_double(value.get<double>());
    default: return to_json_text(value, {.ensure_ascii = false});
  }
}

// dump() puts no blanks after separators, so an object reads {"a":1} here but {"a": 1} from
// to_text.
std::string compact_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The result refers into `object` or to the static null, so it must not be kept longer than the
// object. Passing a temporary object and holding on to the reference leaves it dangling.
const json& field(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool missing(const json& object, std::string_view key) { return field(object, key).is_null(); }

bool flag(const json& object, std::string_view key) { return truthy(field(object, key)); }

std::string string_field(const json& object, std::string_view key) {
  const json& value = field(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace velorin
