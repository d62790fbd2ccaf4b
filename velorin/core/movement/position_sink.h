#pragma once
// Where the engine's positions go: the engine produces them and knows no phone. The device
// manager takes each one and hands it to every phone the user chose.
#include <cstdint>

#include "velorin/base/point.h"

namespace velorin {

class PositionSink {
 public:
  virtual ~PositionSink() = default;
  // The newest simulated position, numbered in the order the engine produced it. Called on
  // the engine thread; returns at once.
  virtual void offer(const Point& position, std::uint64_t seq) = 0;
};

}  // namespace velorin
