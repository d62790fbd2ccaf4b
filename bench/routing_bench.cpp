// Routing figures: a 200-stop route against routers that answer after 50 ms, a route
// cache hit, the visiting order of 200 stops and the decoding of a 10,000-point line.
//
//   ./build/bench_routing_bench
//
// route_legs reports its wall time and its ratio to the ideal of ceil(199 / 4) x 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "fakes/fake_web/fake_web.h"
#include "support/web_test_support.h"
#include "velorin/core/routing/routing.h"
#include "velorin/base/http_client.h"

namespace {

using namespace std::chrono_literals;
using velorin::Point;

// Draws n points evenly from a square of 0.1 degree. The fixed seed repeats the same stops on each
// run with the same standard library, which keeps timings comparable.
std::vector<Point> random_stops(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> lat(30.00, 30.10), lon(31.20, 31.30);
  std::vector<Point> stops;
  for (int k = 0; k < n; ++k) stops.push_back({lat(gen), lon(gen)});
  return stops;
}

void BM_RouteLegs200StopsAt50ms(benchmark::State& state) {
  fake_web::FakeWebServer fake(true);
  fake.delay(fake_web::Service::osrm, 50ms);
  velorin::tests::use_fake_web(fake, velorin::json::object(), 5000ms);
  const auto stops = random_stops(200, 1);
  // 200 stops make 199 legs; four at a time that is 49.75, rounded up to 50 rounds of 50 ms, so
  // 2,500 ms.
  const double ideal_ms = std::ceil(199.0 / 4.0) * 50.0;
  double worst_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, later iterations could find the legs in the cache and skip the routers' delay.
    velorin::routing::clear_cache_for_testing();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto legs = velorin::route_legs(stops, "car", "osrm");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The slowest iteration is kept, so the ratio shows the worst case: 3,000 ms would give 1.2.
    worst_ms = std::max(worst_ms, ms);
    benchmark::DoNotOptimize(legs);
    // The size is tested first, so that index 198, the last leg, exists when it is read.
    if (legs.size() != 199 || legs[198].engine != "osrm") state.SkipWithError("a leg was not routed");
  }
  state.counters["ideal_ms"] = ideal_ms;
  state.counters["worst_ms"] = worst_ms;
  state.counters["worst_ratio"] = worst_ms / ideal_ms;
  // The web settings go back and idle connections are dropped while the fake server still exists;
  // it is destroyed when the function returns.
  velorin::tests::restore_web_defaults();
  velorin::http::drop_idle_connections();
}
// The work is mostly waiting for answers, which CPU time would hardly show, so wall time is
// reported.
BENCHMARK(BM_RouteLegs200StopsAt50ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RouteLegCacheHit(benchmark::State& state) {
  fake_web::FakeWebServer fake;
  velorin::tests::use_fake_web(fake);
  const Point a{30.0444, 31.2357}, b{30.0544, 31.2457};
  // This untimed call fetches the leg and fills the cache for the loop. The name that comes back
  // for a walk is "fossgis", although "osrm" is what was asked for.
  if (velorin::route_leg(a, b, "walk", "osrm").second != "fossgis") state.SkipWithError("not routed");
  for (auto _ : state) {
    auto routed = velorin::route_leg(a, b, "walk", "osrm");
    benchmark::DoNotOptimize(routed);
  }
  // Exactly one request may have reached the server, the one before the loop. The library calls
  // this function anew for each repetition, and a leg still cached at its start would leave the
  // total at 0 and fail here too.
  if (fake.total() != 1) state.SkipWithError("the cache was missed");
  velorin::tests::restore_web_defaults();
}
BENCHMARK(BM_RouteLegCacheHit)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_OptimalOrder200(benchmark::State& state) {
  const auto stops = random_stops(200, 2);
  for (auto _ : state) {
    auto order = velorin::optimal_order(stops);
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_OptimalOrder200)->Unit(benchmark::kMillisecond);

void BM_DecodePolyline6_10000(benchmark::State& state) {
  std::vector<std::pair<double, double>> line;
  // The polyline format stores differences between neighbours. Random stops lie up to 0.1 degree
  // apart, 100,000 steps of 0.000001, so the numbers to decode are longer than on a line of close
  // points.
  for (const Point& p : random_stops(10000, 3)) line.emplace_back(p.lat, p.lon);
  const std::string text = fake_web::encode_polyline6(line);
  for (auto _ : state) {
    auto points = velorin::routing::detail::decode_polyline6(text);
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_DecodePolyline6_10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
