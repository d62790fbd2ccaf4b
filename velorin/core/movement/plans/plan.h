#pragma once
// What the engine walks: a Plan hands out one Leg at a time. The plans live beside this
// file (circles, random walks); a routed tour of stops is made in core/routing. The
// engine owns the plan while it runs; a random walk's next_leg is called on a worker
// thread, every other member on the engine thread.
#include <cstddef>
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

class Playback;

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
  // A plan that sets the position by a clock of its own hands out no legs: the engine
  // advances it on every pass instead.
  virtual Playback* playback() { return nullptr; }
};

// A plan played by a clock (a track replayed as it was recorded): on every pass that is
// not paused the engine tells it how much time has gone by and how far the set speed
// would have gone, and takes the position it answers. Engine thread only.
class Playback {
 public:
  struct Step {
    Point position;
    bool jump = false;      // the position jumped (the start of a segment or of a new lap)
    bool finished = false;  // the plan has run out; `position` is where it ends
    std::size_t point = 0;  // the last point of the plan reached
  };

  virtual ~Playback() = default;
  // `elapsed_s` is the real time since the last pass, `step_m` the distance the set speed
  // (humanised) covers in it, `speed_mps` the set speed.
  virtual Step advance(double elapsed_s, double step_m, double speed_mps) = 0;
  // Moves to a moment of the current lap (seconds from its start, clamped into it), or to
  // a point by its index when `point` is given.
  virtual Step seek(double moment_s, std::optional<std::size_t> point) = 0;
  virtual void set_speedup(double speedup) = 0;
  // Seconds until the plan ends at the present speed-up; nullopt when endless.
  virtual std::optional<double> seconds_left() const = 0;
};

// A pause range normalised: each bound raised to at least 0, the smaller first.
std::pair<double, double> normalised_pause(std::pair<double, double> range);

// The plans' number rules, for the figures a user gives: x clamped into [low, high]
// (NaN gives low); x truncated toward zero and clamped; a count of rounds, nullopt for
// endless, else at least 1.
double clamp_number(double x, double low, double high);
int truncate_count(double x, int low, int high);
std::optional<int> truncate_rounds(std::optional<double> x);

}  // namespace velorin
