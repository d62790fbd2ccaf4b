/*
 * Serves legs from the front of a queue until it is empty, then answers nullopt. Calls are
 * counted, and can be held or made to fail, before a leg is taken.
 */
#pragma once
// A plan that hands out a fixed list of legs, for engine tests.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "velorin/core/movement/plans/plan.h"

namespace velorin::tests {

class ScriptedPlan : public Plan {
 public:
  // One stop more than legs, fixed at the start: 3 legs give 4 stops, however many are handed out
  // later.
  explicit ScriptedPlan(std::vector<Leg> legs, std::string kind = "route", bool endless = false)
      : legs_(legs.begin(), legs.end()), kind_(std::move(kind)), endless_(endless), total_(static_cast<int>(legs.size()) + 1) {}

  std::string kind() const override { return kind_; }
  int total_stops() const override { return total_; }
  std::optional<Leg> next_leg(const Point& current) override {
    ++asked;
    // Runs before the lock is taken, so remaining_m_after_current() still answers while a worker
    // is held here.
    if (gate) gate();
    std::lock_guard lock(mutex_);
    // Stays in force until the test resets it; no leg is lost meanwhile.
    if (fail_next) throw std::runtime_error("no way there");
    if (legs_.empty()) return std::nullopt;
    Leg leg = legs_.front();
    legs_.pop_front();
    handed_out_ = true;
    last_current = current;
    return leg;
  }
  std::optional<double> remaining_m_after_current() const override {
    if (endless_) return std::nullopt;
    std::lock_guard lock(mutex_);
    double total = 0;
    for (const auto& l : legs_) total += l.length_m;
    return total;
  }
  json progress() const override { return json{{"lap", 1}, {"laps", 1}}; }

  std::atomic<int> asked{0};
  std::atomic<bool> fail_next{false};
  std::function<void()> gate;  // runs inside next_leg, e.g. to hold a worker
  Point last_current;

 private:
  mutable std::mutex mutex_;
  std::deque<Leg> legs_;
  std::string kind_;
  bool endless_;
  int total_;
  bool handed_out_ = false;
};

}  // namespace velorin::tests
