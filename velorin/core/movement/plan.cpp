#include "velorin/core/movement/plan.h"

#include "velorin/base/geodesy.h"

namespace velorin {

Leg::Leg(Path path_, std::pair<double, double> pause_after_, bool jump_, int stop_index_, std::string engine_)
    : path(std::move(path_)),
      pause_after(pause_after_),
      jump(jump_),
      stop_index(stop_index_),
      engine(std::move(engine_)),
      length_m(path_length_m(path)) {}

}  // namespace velorin
