#pragma once
// What the engine walks: a Plan hands out one Leg at a time. The engine owns the plan
// while it runs; a random walk's next_leg is called on a worker thread, every other
// member on the engine thread.
#include <optional>
#include <string>
#include <utility>

#include "velorin/base/point.h"
#include "velorin/base/json.h"

namespace velorin {

struct Leg {
  Leg(Path path, std::pair<double, double> pause_after = {0.0, 0.0}, bool jump = false, int stop_index = 0,
      std::string engine = "straight");

  Path path;
  std::pair<double, double> pause_after{0.0, 0.0};  // seconds (low, high); no pause when high is 0
  bool jump = false;                                 // move to the path's end at once
  int stop_index = 0;
  std::string engine = "straight";  // the router that produced the path
  double length_m = 0.0;           // path_length_m(path), computed when the leg is made
};

class Plan {
 public:
  virtual ~Plan() = default;
  virtual std::string kind() const { return "route"; }
  virtual int total_stops() const { return 0; }
  // The next leg, or nullopt when the plan is finished. `current` is the engine's position.
  virtual std::optional<Leg> next_leg(const Point& current) = 0;
  // Metres of all legs still to come after the one handed out last; nullopt when endless.
  virtual std::optional<double> remaining_m_after_current() const { return std::nullopt; }
  // Extra keys for the status's route_progress (every plan gives "lap" and "laps").
  virtual json progress() const { return json::object(); }
};

}  // namespace velorin
