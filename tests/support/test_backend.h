#pragma once
// A started Backend for command tests: a fresh data folder, the test window, an Api over
// it, and every command group registered. Devices are whatever the test passes (null:
// no device layer).
#include <memory>

#include "support/temp_dir.h"
#include "support/test_access.h"
#include "support/test_window.h"
#include "velorin/api/bridge.h"
#include "velorin/api/status_json.h"
#include "velorin/app/backend.h"
#include "velorin/base/json_text.h"

namespace velorin::tests {

class TestBackend {
 public:
  explicit TestBackend(Backend::Options options = {}, bool start = true);
  ~TestBackend();

  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return api.call(method, path, body);
  }
  // The envelope as JSON text, for exact comparisons.
  std::string text(const std::string& method, const std::string& path, const json& body = json::object()) {
    return to_json_text(call(method, path, body));
  }
  // Waits until every operation posted so far has run on the engine thread.
  void settle();

  ScopedDataDir data;
  TestWindow window;
  std::unique_ptr<Backend> backend;
  api::Api api{nullptr};
};

}  // namespace velorin::tests
