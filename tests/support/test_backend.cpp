/*
 * Wires a backend to the test window and lets a test wait for its queue.
 */
#include "support/test_backend.h"

#include <future>

#include "velorin/api/commands.h"

namespace velorin::tests {

TestBackend::TestBackend(Backend::Options options, bool start) {
  api::register_all_commands();
  backend = std::make_unique<Backend>(std::move(options));
  backend->set_window(&window);
  api = api::Api(backend.get());
  if (start) backend->start();
}

// Goes first, while the window and data folder still exist.
TestBackend::~TestBackend() { backend.reset(); }

void TestBackend::settle() {
  std::promise<void> done;
  auto f = done.get_future();
  // Capturing a local is fine because the wait below outlasts it.
  backend->post([&] { done.set_value(); });
  f.wait();
}

}  // namespace velorin::tests
