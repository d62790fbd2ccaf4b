// Devices with iOS 17 and later, against the fake iPhone's 17.5 device: per-position
// latency on our open developer tools channel versus one `ios setlocation` run of go-ios
// per position through its running tunnel agent; and the full set-up of our route
// (lockdown, CoreDeviceProxy tunnel, discovery, developer tools, channel, first set).
//
//   ./build/bench_ios17_transport_bench
//
// Each benchmark reports its median and 90th percentile in microseconds; a summary with
// the ratio follows the table. The go-ios part is skipped when node_modules has no go-ios.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bench/latency.h"
#include "conformance/go_ios_agent.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/feed_driver.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/ios/device_services.h"

using namespace velorin;
using velorin::bench::report;
using velorin::bench::run;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kUdid = "00008120-000A1B2C3D4E1717";

struct Figures {
  double ours_send_us = 0, ours_applied_us = 0, setup_us = 0, tool_us = 0, tool_applied_us = 0;
} figures;

struct Phone {
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  Phone() {
    fake_iphone::DeviceConfig phone;
    phone.udid = kUdid;
    phone.name = "Bench phone";
    phone.product_type = "iPhone15,3";
    phone.product_version = "17.5";
    fake.attach(phone);
    ::setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
  }
};

Phone& phone() {
  static Phone* instance = new Phone();
  return *instance;
}

bool wait_for_journal(size_t count) { return phone().fake.journal().wait_for_count(count, std::chrono::seconds(10)); }

// One phone's feed, as the device manager drives it.
struct Engine {
  tests::FeedDriver driver{ios::make_device_services()};
  Engine() { driver.select(kUdid); }
  bool send(double lat, double lon) { return driver.send(lat, lon); }
  ~Engine() { driver.restore(); }
};

void BM_OurDvtChannelPerPosition(benchmark::State& state) {
  phone();
  Engine e;
  if (!e.send(48.85, 2.35)) {
    state.SkipWithError("the set-up failed");
    return;
  }
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    lat += 0.00001;
    auto t0 = Steady::now();
    bool ok = e.send(lat, 2.35);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!ok) state.SkipWithError("a send failed");
  }
  report(state, us, figures.ours_send_us);
}
BENCHMARK(BM_OurDvtChannelPerPosition)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_OurDvtChannelUntilApplied(benchmark::State& state) {
  phone();
  Engine e;
  if (!e.send(48.85, 2.35) || !wait_for_journal(phone().fake.journal().size())) {
    state.SkipWithError("the set-up failed");
    return;
  }
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    size_t before = phone().fake.journal().size();
    lat += 0.00001;
    auto t0 = Steady::now();
    e.send(lat, 2.35);
    if (!wait_for_journal(before + 1)) state.SkipWithError("the device never applied it");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  report(state, us, figures.ours_applied_us);
}
BENCHMARK(BM_OurDvtChannelUntilApplied)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A fresh engine each time: lockdown session, CoreDeviceProxy with TLS, the tunnel
// handshake, discovery over HTTP/2, the developer tools connection and capabilities, the
// location channel and the first set, until the device applied it.
void BM_OurFullSetUp(benchmark::State& state) {
  phone();
  std::vector<double> us;
  for (auto _ : state) {
    Engine e;
    size_t before = phone().fake.journal().size();
    auto t0 = Steady::now();
    bool ok = e.send(48.85, 2.35) && wait_for_journal(before + 1);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!ok) state.SkipWithError("the set-up failed");
  }
  report(state, us, figures.setup_us);
}
BENCHMARK(BM_OurFullSetUp)->Iterations(30)->Unit(benchmark::kMicrosecond);

// go-ios: its agent keeps the tunnel open; each position is one `ios setlocation` process
// that asks the agent for the tunnel, connects to the developer tools service, sets the
// location and exits.
void BM_GoIosSetlocationPerPosition(benchmark::State& state) {
  auto binary = tests::go_ios_binary();
  if (!binary) {
    state.SkipWithError("go-ios is not installed (npm ci)");
    return;
  }
  phone();
  tests::GoIosAgent agent(*binary, phone().fake.go_ios_address());
  if (!agent.ready() || !agent.start() || !agent.wait_for_tunnel(kUdid, std::chrono::seconds(40))) {
    state.SkipWithError("the go-ios agent did not open a tunnel");
    return;
  }
  std::vector<double> us, applied;
  double lat = 48.85;
  for (auto _ : state) {
    size_t before = phone().fake.journal().size();
    lat += 0.00001;
    char lat_text[32];
    std::snprintf(lat_text, sizeof lat_text, "%.6f", lat);
    auto t0 = Steady::now();
    // setlocation sets, then waits for an interrupt to clear; it runs in the background and
    // is stopped once the device has applied the position.
    auto process = agent.start_ios({"setlocation", std::string("--udid=") + kUdid, std::string("--lat=") + lat_text,
                                    "--lon=2.350000"});
    bool ok = wait_for_journal(before + 1);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    process->stop(SIGINT, std::chrono::seconds(10));
    wait_for_journal(before + 2);  // its clear on the way out
    if (!ok) state.SkipWithError("go-ios did not set the location");
  }
  report(state, us, figures.tool_us);
}
BENCHMARK(BM_GoIosSetlocationPerPosition)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.ours_applied_us > 0 && figures.tool_us > 0) {
    std::printf("\nper position until the device applied it, median: ours %.1f us, go-ios setlocation %.1f us, "
                "ratio %.0fx\n",
                figures.ours_applied_us, figures.tool_us, figures.tool_us / figures.ours_applied_us);
  }
  if (figures.ours_send_us > 0) std::printf("our send on the open channel, median: %.1f us\n", figures.ours_send_us);
  if (figures.setup_us > 0)
    std::printf("full set-up to the first applied set, median: %.1f ms\n", figures.setup_us / 1000);
  return 0;
}
