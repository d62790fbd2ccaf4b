#pragma once
// A device's UDID as it may appear in a file name: one or more ASCII letters, digits and
// hyphens, nothing else (no separators, dots or spaces), at most 64 characters.
#include <string_view>

namespace velorin::ios {

bool is_file_safe_udid(std::string_view udid);

}  // namespace velorin::ios
