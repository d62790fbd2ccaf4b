// Per-position latency against the fake iPhone over its UNIX socket: our transport on
// an open simulate-location session versus one idevicesetlocation run per position; and
// the time from a device's attach to its trusted record in the device listing.
//
//   ./build/bench_device_transport_bench
//
// Each benchmark reports its median and 90th percentile in microseconds; a summary with
// the ratio follows the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bench/latency.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "support/feed_driver.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/ios/device_services.h"

extern char** environ;

using namespace velorin;
using velorin::bench::report;
using velorin::bench::run;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kUdid = "00008101-000A1B2C3D4E5BEC";

struct Figures {
  double ours_send_us = 0, ours_applied_us = 0, tool_us = 0, tool_applied_us = 0, attach_us = 0;
} figures;

// One fake iPhone for the whole run, with a trusted iOS 16 device.
fake_iphone::FakeIphone& fake() {
  static fake_iphone::FakeIphone* instance = [] {
    auto* f = new fake_iphone::FakeIphone({.developer_image_mounted = true});
    fake_iphone::DeviceConfig phone;
    phone.udid = kUdid;
    phone.name = "Bench phone";
    phone.product_type = "iPhone13,2";
    phone.product_version = "16.7.2";
    f->attach(phone);
    ::setenv("USBMUXD_SOCKET_ADDRESS", f->libusbmuxd_address().c_str(), 1);
    return f;
  }();
  return *instance;
}

void wait_for_journal(size_t count) {
  if (!fake().journal().wait_for_count(count, std::chrono::seconds(10))) throw std::runtime_error("no location");
}

// Our transport: one phone's feed on the open session (the set-up happens before), from the
// offer of a position until the feed has sent it.
void BM_OurTransportPerPosition(benchmark::State& state) {
  fake();
  tests::FeedDriver driver{ios::make_device_services()};
  driver.select(kUdid);
  if (!driver.send(48.85, 2.35)) {
    state.SkipWithError("the set-up failed");
    return;
  }
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    lat += 0.00001;
    auto t0 = Steady::now();
    bool ok = driver.send(lat, 2.35);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!ok) state.SkipWithError("a send failed");
  }
  report(state, us, figures.ours_send_us);
  driver.restore();
}
BENCHMARK(BM_OurTransportPerPosition)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The same, until the device has applied the position (the fake's journal has it).
void BM_OurTransportUntilApplied(benchmark::State& state) {
  fake();
  tests::FeedDriver driver{ios::make_device_services()};
  driver.select(kUdid);
  fake().journal().clear();
  if (!driver.send(48.85, 2.35)) {
    state.SkipWithError("the set-up failed");
    return;
  }
  wait_for_journal(1);
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    size_t before = fake().journal().size();
    lat += 0.00001;
    auto t0 = Steady::now();
    driver.send(lat, 2.35);
    wait_for_journal(before + 1);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  report(state, us, figures.ours_applied_us);
  driver.restore();
}
BENCHMARK(BM_OurTransportUntilApplied)->Iterations(1000)->Unit(benchmark::kMicrosecond);

bool run_idevicesetlocation(double lat, double lon) {
  char lat_text[32], lon_text[32];
  std::snprintf(lat_text, sizeof lat_text, "%.6f", lat);
  std::snprintf(lon_text, sizeof lon_text, "%.6f", lon);
  std::vector<std::string> args = {"idevicesetlocation", "-u", kUdid, "--", lat_text, lon_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "idevicesetlocation", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One idevicesetlocation process per position: lookup, lockdown handshake with TLS,
// StartService, connect, send, exit.
void BM_IdevicesetlocationPerPosition(benchmark::State& state) {
  fake();
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    lat += 0.00001;
    auto t0 = Steady::now();
    bool ok = run_idevicesetlocation(lat, 2.35);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!ok) state.SkipWithError("idevicesetlocation failed");
  }
  report(state, us, figures.tool_us);
}
BENCHMARK(BM_IdevicesetlocationPerPosition)->Iterations(60)->Unit(benchmark::kMicrosecond);

void BM_IdevicesetlocationUntilApplied(benchmark::State& state) {
  fake();
  std::vector<double> us;
  double lat = 48.85;
  for (auto _ : state) {
    size_t before = fake().journal().size();
    lat += 0.00001;
    auto t0 = Steady::now();
    run_idevicesetlocation(lat, 2.35);
    wait_for_journal(before + 1);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  report(state, us, figures.tool_applied_us);
}
BENCHMARK(BM_IdevicesetlocationUntilApplied)->Iterations(30)->Unit(benchmark::kMicrosecond);

// A device plugged in (attached at the multiplexer), to its trusted record in the device
// manager's listing: the multiplexer's list plus one paired TLS lockdown session that
// reads the device's values. The poller lists every 3 s; this is the listing's own cost.
void BM_AttachToTrustedRecord(benchmark::State& state) {
  fake();
  asio::io_context io;
  asio::thread_pool workers{1};
  DeviceManager manager(DeviceManager::Options{.services = ios::make_device_services()}, workers);
  std::vector<double> us;
  int n = 0;
  int listings = 0;
  for (auto _ : state) {
    char udid[64];
    std::snprintf(udid, sizeof udid, "00008110-00000000BE%06d", n++);
    fake_iphone::DeviceConfig phone;
    phone.udid = udid;
    phone.product_type = "iPhone16,2";
    phone.product_version = "17.4";
    fake().attach(phone);  // the fake makes the device's pairing first; not ours to time
    auto t0 = Steady::now();
    bool trusted = false;
    for (int tries = 0; tries < 100 && !trusted; ++tries) {
      ++listings;
      for (const auto& record : run(io, manager.list_devices())) {
        if (record["id"] == udid && record["trusted"] == true) trusted = true;
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    fake().detach(udid);
    if (!trusted) state.SkipWithError("the device never listed as trusted");
  }
  report(state, us, figures.attach_us);
  state.counters["listings_per_device"] = static_cast<double>(listings) / std::max(1, n);
}
BENCHMARK(BM_AttachToTrustedRecord)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.ours_send_us > 0 && figures.tool_us > 0) {
    std::printf("\nper position, median: ours %.1f us, idevicesetlocation %.1f us, ratio %.0fx\n", figures.ours_send_us,
                figures.tool_us, figures.tool_us / figures.ours_send_us);
  }
  if (figures.ours_applied_us > 0 && figures.tool_applied_us > 0) {
    std::printf("until the device applied it, median: ours %.1f us, idevicesetlocation %.1f us, ratio %.0fx\n",
                figures.ours_applied_us, figures.tool_applied_us, figures.tool_applied_us / figures.ours_applied_us);
  }
  if (figures.attach_us > 0) std::printf("attach to trusted record, median: %.1f us\n", figures.attach_us);
  return 0;
}
