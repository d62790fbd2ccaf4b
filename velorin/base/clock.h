#pragma once
// Time as the engine, the cooldown, the plans and the throttles see it. Injected so
// tests step time by hand.
#include <chrono>
#include <ctime>

namespace velorin {

// The calendar date and time in UTC of a moment in seconds since the Unix epoch.
inline std::tm utc_calendar(std::time_t t) {
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  return utc;
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() const = 0;  // seconds, for ticks, pauses and throttles
  virtual double wall() const = 0;       // seconds since the Unix epoch, with fraction
};

class SystemClock final : public Clock {
 public:
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wall() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static SystemClock& instance() {
    static SystemClock c;
    return c;
  }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double monotonic = 1000.0, double wall = 1'700'000'000.0) : mono_(monotonic), wall_(wall) {}
  double monotonic() const override { return mono_; }
  double wall() const override { return wall_; }
  void advance(double seconds) {
    mono_ += seconds;
    wall_ += seconds;
  }
  void set_wall(double w) { wall_ = w; }

 private:
  double mono_;
  double wall_;
};

}  // namespace velorin
