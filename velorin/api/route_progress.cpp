#include "velorin/api/route_progress.h"

#include <memory>
#include <optional>

#include "velorin/api/context.h"

namespace velorin::api {

LegProgress route_progress_pusher(Context& backend) {
  // route_legs calls one at a time, so the last push time needs no lock of its own.
  auto last_push = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [&backend, last_push](std::size_t done, std::size_t total, std::size_t straight) {
    auto now = std::chrono::steady_clock::now();
    bool due = done >= total || !*last_push || now - **last_push >= ROUTE_PROGRESS_INTERVAL;
    if (!due) return;
    *last_push = now;
    backend.push_event("route_progress", json{{"done", done}, {"total", total}, {"straight_legs", straight}});
  };
}

}  // namespace velorin::api
