#pragma once
// The time limit of a whole look-up command, shared by every request it makes, so the
// command answers within its limit however many services it asks and however each one
// behaves (a server that trickles a byte at a time included). Any thread may read it.
#include <chrono>
#include <string>

#include "velorin/base/json.h"

namespace velorin {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget` from now.
  explicit Deadline(std::chrono::milliseconds budget);

  std::chrono::milliseconds budget() const { return budget_; }
  // What is left, never below zero.
  std::chrono::milliseconds left() const;
  bool passed() const { return left().count() <= 0; }
  // This deadline, or one `share` from now when that comes first; it keeps this one's
  // budget, so its failures are told against the whole limit.
  Deadline within(std::chrono::milliseconds share) const;
  // The failure's description when the deadline passes: "no answer within 8 s".
  std::string missed_text() const;

 private:
  Deadline(std::chrono::milliseconds budget, Clock::time_point at) : budget_(budget), at_(at) {}

  std::chrono::milliseconds budget_;
  Clock::time_point at_;
};

// A look-up's GET (Velorin's User-Agent, "Accept: application/json"), its reply parsed as
// JSON. It ends when nothing arrives for `no_progress` and, at the latest, at `deadline`.
// Throws http::RequestError; one whose time ran out at the deadline, or which was not
// started because no time was left, says missed_text().
json get_json_within(const std::string& url, std::chrono::milliseconds no_progress, const Deadline& deadline);

}  // namespace velorin
