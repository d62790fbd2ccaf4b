#pragma once
// Collects every log record (DEBUG and above) while it lives; the level in force before
// is restored afterwards.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velorin/base/logging.h"

namespace velorin::tests {

class LogCapture {
 public:
  LogCapture() : previous_(log::level()), sink_(std::make_shared<Sink>()) {
    log::set_level(log::Level::Debug);
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_level(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }
  // "LEVEL logger: message" per record, for simple assertions.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(std::string(log::level_name(r.level)) + " " + r.logger + ": " + r.message);
    return out;
  }
  bool contains(const std::string& text) const {
    for (const auto& r : records()) {
      if (r.message.find(text) != std::string::npos || r.failure.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : log::Sink {
    void write(const log::Record& record) override {
      std::lock_guard lock(mutex);
      records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<log::Record> records;
  };
  log::Level previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velorin::tests
