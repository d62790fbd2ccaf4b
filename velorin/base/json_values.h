#pragma once
// How Velorin reads loose JSON values: the page's request bodies, the records of its own
// files and the members of service replies, by one set of rules.
//
// Number: a JSON number, true/false (1 and 0), or a string holding a decimal
//   floating-point literal (parse_decimal) with optional ASCII white space round it
//   ("inf", "nan" and "infinity" in any letter case are accepted too). Anything else
//   does not convert.
// Whole number: a JSON integer, true/false, a JSON number with a fraction (truncated
//   toward zero), or a string holding an integer literal with optional sign and ASCII
//   white space round it.
// Flag (truthiness): missing, null, false, 0, 0.0, "", [] and {} are false; all else true.
// Text: a string as it is, a number in its decimal form, any other value as JSON text
//   (so it matches no id, name or link); null gives the caller's default.
//
// Members: on anything but an object every member reads as absent. Stateless; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "velorin/base/json.h"

namespace velorin {

std::optional<double> to_number(const json& value);
std::optional<long long> to_whole(const json& value);
bool truthy(const json& value);

// A value as text, by the text rule above.
std::string to_text(const json& value, const std::string& fallback = "");

// A string as it is, any other value as compact JSON: for values that are only ever
// compared with known names, or logged.
std::string compact_text(const json& value);

// The member `key`, or null when it is absent.
const json& field(const json& object, std::string_view key);

// True when the member is absent or null.
bool missing(const json& object, std::string_view key);

// The member as a flag; false when absent.
bool flag(const json& object, std::string_view key);

// The member when it is a string; empty when it is absent or of another kind.
std::string string_field(const json& object, std::string_view key);

}  // namespace velorin
