/*
 * Checks a UDID byte by byte, against explicit ASCII ranges so that the locale cannot admit other
 * letters.
 */
#include "velorin/ios/udid.h"

namespace velorin::ios {

bool is_file_safe_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 64) return false;
  for (char c : udid) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velorin::ios
