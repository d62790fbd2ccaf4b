/*
 * Polls a condition every 20 milliseconds, checking it before the clock, so that even a zero limit
 * tries it once.
 */
#include "support/eventually.h"

#include <thread>

namespace velorin::tests {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velorin::tests
