// Several phones moved together: the engine runs a route on its own thread, the device
// manager hands each position to 1, 2, 4 and 8 fake phones (half on iOS 16, half on iOS
// 17.5), and the fake's journal tells when each phone applied it.
//
//   ./build/bench_fanout_bench [seconds per run, default 20]
//
// Reported per run:
// - last phone: for each position that reached every phone, the time from the engine's
//   offer to the last phone's journal entry (median and p99);
// - per phone: the same to each phone's own entry;
// - the movement loop's period while it ran (median of the intervals between its moves).
// Then one of eight phones hangs (each set takes 5 s): the other seven's per-phone p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "bench/latency.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/eventually.h"
#include "support/scripted_plan.h"
#include "support/temp_dir.h"
#include "velorin/base/geodesy.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/ios/device_services.h"

using namespace velorin;
using velorin::bench::percentile;
using Wall = std::chrono::system_clock;

namespace {

// Notes when each position was offered, then hands it on to the phones.
class TimedSink : public PositionSink {
 public:
  explicit TimedSink(PositionSink& next) : next_(next) {}
  void offer(const Point& p, std::uint64_t seq) override {
    {
      std::lock_guard lock(mutex_);
      offered_[key(p)] = Wall::now();
      moves_.push_back(std::chrono::steady_clock::now());
    }
    next_.offer(p, seq);
  }
  std::optional<Wall::time_point> offered_at(double lat, double lon) const {
    std::lock_guard lock(mutex_);
    auto it = offered_.find(key({lat, lon}));
    if (it == offered_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<double> periods_ms() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (size_t i = 1; i < moves_.size(); ++i)
      out.push_back(std::chrono::duration<double, std::milli>(moves_[i] - moves_[i - 1]).count());
    return out;
  }

 private:
  // The coordinates as the phones receive them (six decimals or more survive the trip).
  static std::pair<long long, long long> key(const Point& p) {
    return {std::llround(p.lat * 1e7), std::llround(p.lon * 1e7)};
  }
  PositionSink& next_;
  mutable std::mutex mutex_;
  std::map<std::pair<long long, long long>, Wall::time_point> offered_;
  std::vector<std::chrono::steady_clock::time_point> moves_;
};

struct RunFigures {
  double last_median_ms = 0, last_p99_ms = 0, phone_median_ms = 0, phone_p99_ms = 0, period_median_ms = 0;
  size_t positions = 0;
};

std::string udid_of(int i) {
  char udid[64];
  std::snprintf(udid, sizeof udid, "00008110-0000000000FA%04d", i);
  return udid;
}

// `phones` fake phones, half before iOS 17 (the first one too unless `modern_first`);
// `hanging` of them take 5 s per set.
RunFigures run(int phones, int hanging, double seconds, bool modern_first = false) {
  tests::ScopedDataDir data;
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  ::setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
  std::vector<std::string> ids;
  for (int i = 0; i < phones; ++i) {
    fake_iphone::DeviceConfig phone;
    phone.udid = udid_of(i);
    const bool modern = (i % 2 == 1) != modern_first;
    phone.product_type = modern ? "iPhone15,3" : "iPhone14,5";
    phone.product_version = modern ? "17.5" : "16.7.2";
    if (i >= phones - hanging) phone.faults.set_delay = std::chrono::milliseconds(5000);
    fake.attach(phone);
    ids.push_back(phone.udid);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool workers{2};
  TaskThreads plan_workers;
  DeviceManager manager{DeviceManager::Options{.services = ios::make_device_services()}, workers};
  TimedSink sink{manager};
  CooldownTracker cooldown{SystemClock::instance()};
  LocationEngine engine{io, cooldown, LocationEngine::Workers{plan_workers}, {.sink = &sink}};
  std::thread loop([&] { io.run(); });

  auto list = [&] { return bench::run_on_thread(io, manager.list_devices()); };
  list();
  manager.select_devices(ids);
  // The phones open their location services before the route starts, as a chosen phone does.
  tests::eventually([&] {
    list();
    for (const auto& record : manager.cached_devices())
      if (record["readiness"]["state"] != "ready") return false;
    return true;
  }, std::chrono::seconds(30));

  asio::post(io, [&] {
    engine.set_humanize(false);
    engine.set_speed(50);
    engine.start_plan(std::make_shared<tests::ScriptedPlan>(std::vector<Leg>{Leg({{48.85, 2.35}, {48.95, 2.35}})}),
                      Point{48.85, 2.35});
    engine.start_loop();
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  asio::post(io, [&] { engine.stop_loop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  RunFigures figures;
  std::map<std::pair<long long, long long>, std::vector<double>> per_position;  // ms to each phone
  std::vector<double> per_phone;
  const int reachable = phones - hanging;
  for (int i = 0; i < reachable; ++i) {
    for (const auto& event : fake.journal().events_for(ids[i])) {
      if (event.kind != fake_iphone::LocationEvent::Kind::set) continue;
      auto offered = sink.offered_at(event.latitude, event.longitude);
      if (!offered) continue;
      const double ms = std::chrono::duration<double, std::milli>(event.time - *offered).count();
      per_phone.push_back(ms);
      per_position[{std::llround(event.latitude * 1e7), std::llround(event.longitude * 1e7)}].push_back(ms);
    }
  }
  std::vector<double> last;
  for (const auto& [position, times] : per_position) {
    if (static_cast<int>(times.size()) == reachable) last.push_back(*std::max_element(times.begin(), times.end()));
  }
  figures.positions = last.size();
  figures.last_median_ms = percentile(last, 0.5);
  figures.last_p99_ms = percentile(last, 0.99);
  figures.phone_median_ms = percentile(per_phone, 0.5);
  figures.phone_p99_ms = percentile(per_phone, 0.99);
  figures.period_median_ms = percentile(sink.periods_ms(), 0.5);

  manager.close(1.0);
  work.reset();
  io.stop();
  loop.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  std::printf("phones  positions  last phone median/p99 ms  each phone median/p99 ms  loop period median ms\n");
  double single = 0;
  double eight_p99 = 0;
  for (int phones : {1, 2, 4, 8}) {
    RunFigures f = run(phones, 0, seconds);
    if (phones == 1) single = f.last_median_ms;
    if (phones == 8) eight_p99 = f.phone_p99_ms;
    std::printf("%6d  %9zu  %12.2f / %7.2f  %12.2f / %7.2f  %20.2f\n", phones, f.positions, f.last_median_ms,
                f.last_p99_ms, f.phone_median_ms, f.phone_p99_ms, f.period_median_ms);
    if (phones == 8) {
      std::printf("8 phones against one: %.2fx the single phone's median (an iOS 16 phone)\n", f.last_median_ms / single);
      // The last of a mixed set is nearly always an iOS 17 phone, whose route costs more.
      RunFigures modern = run(1, 0, seconds, true);
      std::printf("one iOS 17.5 phone alone: median/p99 %.2f / %.2f ms; 8 phones against it: %.2fx\n",
                  modern.last_median_ms, modern.last_p99_ms, f.last_median_ms / modern.last_median_ms);
    }
  }
  RunFigures hung = run(8, 1, seconds);
  std::printf("8 phones, one hanging (5 s a set): the other seven %zu positions, last phone median/p99 %.2f / %.2f ms, "
              "each phone p99 %.2f ms (%+.1f%% against none hanging), loop period median %.2f ms\n",
              hung.positions, hung.last_median_ms, hung.last_p99_ms, hung.phone_p99_ms,
              eight_p99 > 0 ? (hung.phone_p99_ms / eight_p99 - 1) * 100 : 0.0, hung.period_median_ms);
  return 0;
}
