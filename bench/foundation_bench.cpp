// The bridge's dispatch with its envelope, and the engine's status record with a route
// plan attached.
#include <benchmark/benchmark.h>

#include "support/scripted_plan.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/api/bridge.h"
#include "velorin/api/status_json.h"
#include "velorin/core/movement/location_engine.h"

using namespace velorin;

// The handler ignores its Api argument, so a null backend is enough and the time is that of the
// bridge alone. The body is built once, outside the timed loop.
static void BM_ApiCallSmallObject(benchmark::State& state) {
  api::route("GET", "/bench/small", [](api::Api&, const json&) { return json{{"ok", true}, {"value", 42}}; });
  api::Api api(nullptr);
  const json body = json{{"lat", 48.85}};
  for (auto _ : state) {
    json reply = api.call("GET", "/bench/small", body);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ApiCallSmallObject);

// Nothing runs the io_context: the plan is stepped by hand on a manual clock, so the timed loop
// reads an engine that stands still.
static void BM_GetStatusWithRoutePlan(benchmark::State& state) {
  asio::io_context io;
  ManualClock clock;
  CooldownTracker cooldown(clock);
  tests::WorkerPools workers;
  LocationEngine engine(io, cooldown, workers.engine(), {.clock = &clock, .random = nullptr});
  std::vector<Leg> legs;
  for (int i = 0; i < 20; ++i) {
    Path path;
    // Each of the 20 legs has 51 points, 1020 in all. A leg ends at the latitude where the next
    // begins (48.86 after the first).
    for (int k = 0; k <= 50; ++k) path.push_back({48.85 + i * 0.01 + k * 0.0002, 2.35 + k * 0.0002});
    legs.emplace_back(path, std::pair{5.0, 10.0}, false, i + 1, "osrm");
  }
  engine.start_plan(std::make_shared<tests::ScriptedPlan>(legs));
  LocationEngineTestAccess::step_plan(engine, 0);
  LocationEngineTestAccess::step_plan(engine, 30);
  // Two interactions at different places, so the cooldown tracker has a history when the status is
  // built.
  cooldown.record_interaction(48.0, 2.0);
  cooldown.record_interaction(48.85, 2.35);
  for (auto _ : state) {
    json status = api::status_json(engine.get_status());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetStatusWithRoutePlan);

BENCHMARK_MAIN();
