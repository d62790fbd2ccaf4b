#pragma once
// How every handler reads values from a request body.
//
// Number: a JSON number, true/false (1 and 0), or a string holding a decimal
//   floating-point literal with optional white space round it ("inf", "nan" and
//   "infinity" in any letter case are accepted too). Anything else does not convert.
// Whole number: a JSON integer, true/false, a JSON number with a fraction (truncated
//   toward zero), or a string holding an integer literal with optional sign and white
//   space round it.
// Flag (truthiness): missing, null, false, 0, 0.0, "", [] and {} are false; all else true.
// Text: a string as it is, a number in its decimal form, any other value as JSON text
//   (so it matches no id, name or link); null gives the caller's default.
#include <optional>
#include <string>
#include <string_view>

#include "velorin/base/json.h"

namespace velorin::api {

std::optional<double> to_number(const json& value);
std::optional<long long> to_whole(const json& value);
bool truthy(const json& value);

// The body's field `key` as a number, or HttpError 400 "'key' must be a number.".
double _float(const json& body, std::string_view key);

// The body's field `key` as a flag; false when missing.
bool flag(const json& body, std::string_view key);

// True when the key is absent or its value is null.
bool missing(const json& body, std::string_view key);

// The body's value for key, or null when the body has no such key.
const json& field(const json& body, std::string_view key);

// A request value as text, by the text rule above.
std::string to_text(const json& value, const std::string& fallback = "");

}  // namespace velorin::api
