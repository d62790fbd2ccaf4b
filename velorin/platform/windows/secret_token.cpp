/*
 * Draws sixteen bytes from the system's preferred generator and writes each as two hexadecimal
 * digits, throwing when the draw fails so that no predictable token gets out.
 */
#include "velorin/platform/windows/secret_token.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <stdexcept>

namespace velorin::platform::windows {

std::string secret_token() {
  std::array<unsigned char, 16> bytes{};
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("the system's random source failed");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high half goes first: 0x0A becomes "0a", leading zero kept.
    token += digits[b >> 4];
    token += digits[b & 0xF];
  }
  return token;
}

}  // namespace velorin::platform::windows
