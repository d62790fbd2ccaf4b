#pragma once
// The worker pools that an engine or a manager borrows, for tests that build them
// without a Backend. Declared before the borrowers, so it outlives them.
#include <asio/thread_pool.hpp>

#include "velorin/core/movement/location_engine.h"

namespace velorin::tests {

struct WorkerPools {
  asio::thread_pool devices{2};
  asio::thread_pool plans{1};

  LocationEngine::Workers engine() { return {devices, plans}; }
};

}  // namespace velorin::tests
