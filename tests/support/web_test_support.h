#pragma once
// Test helpers for the web services: pointing Velorin at a fake web server, and
// capturing log records.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_web/fake_web.h"
#include "velorin/base/clock.h"
#include "velorin/base/json.h"
#include "velorin/base/logging.h"

namespace velorin::tests {

// Points every web service of the configuration at `fake` (the built-in defaults with
// the fake's addresses merged in, then `extra`), sets the request timeouts and the
// look-up deadlines to `timeout`, empties the route and place caches, and makes the
// Nominatim throttle wait on a manual clock, so tests never sleep for it. Call
// restore_web_defaults() when done.
void use_fake_web(const fake_web::FakeWebServer& fake, const json& extra = json::object(),
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
void restore_web_defaults();

// The manual clock that use_fake_web gives the throttle; its sleep advances it.
ManualClock& throttle_clock();

// Collects the log records of one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> messages() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velorin::tests
