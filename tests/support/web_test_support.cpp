/*
 * Points the process-wide web settings at a fake server and puts them back, and collects one
 * logger's messages. Since the settings outlive a test, use_fake_web needs restore_web_defaults
 * after it.
 */
#include "support/web_test_support.h"

#include "velorin/base/config.h"
#include "velorin/core/places/geocoder.h"
#include "velorin/core/places/placeinfo.h"
#include "velorin/core/routing/routing.h"

namespace velorin::tests {

// One clock for the whole process; it keeps the time earlier tests advanced it to.
ManualClock& throttle_clock() {
  static ManualClock clock;
  return clock;
}

void use_fake_web(const fake_web::FakeWebServer& fake, const json& extra, std::chrono::milliseconds timeout) {
  json cfg = config::merge(config::defaults(), json{{"services", fake.services()}});
  // Tests fetch no developer images from the public source.
  cfg["services"]["developer_image_download"] = "";
  // The caller's extra is merged last, on top of the fake services.
  config::set_config_for_testing(config::merge(cfg, extra));
  routing::set_timeout_for_testing(timeout);
  routing::set_deadline_for_testing(timeout);
  geocoder::set_timeout_for_testing(timeout);
  geocoder::set_deadline_for_testing(timeout);
  // Answers cached by an earlier test would otherwise keep requests from reaching the fake server.
  routing::clear_cache_for_testing();
  placeinfo::clear_cache_for_testing();
  placeinfo::set_clock_for_testing(nullptr);
  // The throttle's sleep only moves the manual clock on, so a wait of 1 second costs the test no
  // real time.
  geocoder::set_throttle_for_testing(&throttle_clock(), [](double seconds) { throttle_clock().advance(seconds); });
  geocoder::reset_throttle_for_testing();
}

void restore_web_defaults() {
  config::set_config_for_testing(config::defaults());
  routing::set_timeout_for_testing(routing::TIMEOUT);
  routing::set_deadline_for_testing(routing::DEADLINE);
  geocoder::set_timeout_for_testing(geocoder::TIMEOUT);
  geocoder::set_deadline_for_testing(geocoder::DEADLINE);
  routing::clear_cache_for_testing();
  placeinfo::clear_cache_for_testing();
  placeinfo::set_clock_for_testing(nullptr);
  // Detaches the throttle from the manual clock and its fake sleep.
  geocoder::set_throttle_for_testing(nullptr, {});
  geocoder::reset_throttle_for_testing();
}

class LogCapture::Sink : public log::Sink {
 public:
  explicit Sink(std::string logger) : logger_(std::move(logger)) {}
  void write(const log::Record& record) override {
    // Compares the whole logger name. No lock is needed yet, as logger_ does not change after
    // construction.
    if (record.logger != logger_) return;
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::string logger_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Leaves the log level as it is, and keeps the sink registered until the destructor removes it.
LogCapture::LogCapture(std::string logger) : sink_(std::make_shared<Sink>(std::move(logger))) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }
std::vector<std::string> LogCapture::messages() const { return sink_->messages(); }

}  // namespace velorin::tests
