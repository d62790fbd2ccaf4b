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
#include <optional>
#include <string>
#include <string_view>

#include "velorin/json.h"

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

}  // namespace velorin::api
