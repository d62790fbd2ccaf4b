#pragma once
// The worker pools that an engine or a manager borrows, for tests that build them
// without a Backend. Declared before the borrowers, so it outlives them.
#include <asio/thread_pool.hpp>

#include "velorin/base/task_threads.h"

#include "velorin/core/movement/location_engine.h"

namespace velorin::tests {

struct WorkerPools {
  asio::thread_pool devices{2};
  TaskThreads plans;

  LocationEngine::Workers engine() { return {plans}; }
};

}  // namespace velorin::tests
