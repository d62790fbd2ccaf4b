#include "velorin/api/request_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velorin/api/bridge.h"
#include "velorin/base/json_text.h"

namespace velorin::api {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  double sign = 1.0;
  if (body.front() == '+' || body.front() == '-') {
    if (body.front() == '-') sign = -1.0;
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<long long> parse_integer(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  }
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
    case json::value_t::string: return parse_decimal(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<long long> to_whole(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return value.get<long long>();
    case json::value_t::number_unsigned: {
      auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<long long>(std::trunc(d));
    }
    case json::value_t::string: return parse_integer(value.get_ref<const std::string&>());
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
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return true;
  }
}

double _float(const json& body, std::string_view key) {
  std::optional<double> v;
  if (body.is_object()) {
    auto it = body.find(std::string(key));
    if (it != body.end()) v = to_number(*it);
  }
  if (!v) throw HttpError(400, "'" + std::string(key) + "' must be a number.");
  return *v;
}

bool flag(const json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(std::string(key));
  return it != body.end() && truthy(*it);
}

bool missing(const json& body, std::string_view key) {
  if (!body.is_object()) return true;
  auto it = body.find(std::string(key));
  return it == body.end() || it->is_null();
}

const json& field(const json& body, std::string_view key) {
  static const json null_value;
  if (!body.is_object()) return null_value;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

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

}  // namespace velorin::api
