#pragma once
// Waits for a condition that another thread or process makes true.
#include <chrono>
#include <functional>

namespace velorin::tests {

// Polls `done` until it holds or `limit` passes; true when it held. For waiting on other
// threads and processes, never for timing anything.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velorin::tests
