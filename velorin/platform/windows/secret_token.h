#pragma once
// Secrets of one run (the page's address, the bridge's token) from the system's
// cryptographic random source. Any thread.
#include <string>

namespace velorin::platform::windows {

// 128 random bits as 32 lowercase hexadecimal digits. Throws std::runtime_error when the
// system gives no random bytes.
std::string secret_token();

}  // namespace velorin::platform::windows
