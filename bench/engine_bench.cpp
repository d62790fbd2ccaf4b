// The engine at work: the movement loop's period and the engine thread's idle CPU, the
// pusher's coalescing, and a teleport through the bridge to the fake iPhone's journal.
//
//   ./build/bench_engine_bench [loop seconds, default 600] [idle seconds, default 30]
//
// Run it on an otherwise idle machine: the loop period is wall-clock time.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "support/temp_dir.h"
#include "support/test_access.h"
#include "support/test_window.h"
#include "velorin/app/backend.h"
#include "velorin/api/bridge.h"
#include "velorin/api/commands.h"
#include "velorin/ios/device_services.h"

using namespace velorin;
using velorin::bench::percentile;
using Steady = std::chrono::steady_clock;

namespace {

// CPU time (user and system, in seconds) of this process's thread with the given name.
double thread_cpu_seconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  // Stays -1 when no thread carries the name; should several carry it, the one read last decides.
  double seconds = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    // The kernel cuts thread names to 15 characters, so a longer name would never match here;
    // "velorin-engine" has 14.
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // The thread's name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last ")". The + 2 also skips the space, which makes the first word read
    // field 3 of the line.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    // Both fields count clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
    // s.
    seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return seconds;
}

// Measures idle CPU first and the loop's period second, on one backend. The listener stamps each
// announced status, and the gaps between stamps are taken as the loop's periods, which holds only
// while every pass announces one.
void loop_period(double loop_s, double idle_s) {
  Backend::Options options;
  Backend backend(options);
  std::mutex mutex;
  std::vector<double> passes;
  auto listener = backend.engine().add_listener([&](const EngineStatus&) {
    std::lock_guard lock(mutex);
    passes.push_back(std::chrono::duration<double>(Steady::now().time_since_epoch()).count());
  });
  backend.start();

  // Idle first: no plan, no joystick; the loop still passes ten times a second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu0 = thread_cpu_seconds("velorin-engine");
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  double cpu1 = thread_cpu_seconds("velorin-engine");
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("engine thread CPU while idle: %.3f%% of one core over %.0f s\n", 100.0 * (cpu1 - cpu0) / wall, wall);

  // The joystick moves the position every pass, so every pass announces a status.
  backend.post([&] {
    backend.engine().set_speed(3.6);
    backend.engine().set_joystick_vector(1, 0);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(loop_s));
  std::vector<double> stamps;
  {
    // The engine is still running and may be adding stamps, so they are copied under the
    // listener's lock and worked on outside it.
    std::lock_guard lock(mutex);
    stamps = passes;
  }
  std::vector<double> periods_ms;
  // Starting at 2 leaves out the gap between the first two stamps, as the first may come from
  // before the steady run: stamps at 0.0, 5.0, 5.1 and 5.2 s give two periods of 100 ms, not one
  // of 5000.
  for (size_t i = 2; i < stamps.size(); ++i) periods_ms.push_back((stamps[i] - stamps[i - 1]) * 1000.0);
  std::printf("loop period over %.0f s (%zu passes): median %.3f ms, p99 %.3f ms, p1 %.3f ms, max %.3f ms\n", loop_s,
              periods_ms.size(), percentile(periods_ms, 0.5), percentile(periods_ms, 0.99),
              percentile(periods_ms, 0.01), percentile(periods_ms, 1.0));
  backend.shutdown(false);
}

// Announces a state change every millisecond for a second and counts the scripts that reach the
// window, to show how many announcements share one push.
void pusher() {
  Backend::Options options;
  Backend backend(options);
  tests::TestWindow window;
  backend.set_window(&window);
  backend.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Drops what start-up pushed, so that only the burst below is counted.
  window.clear_scripts();
  auto t0 = Steady::now();
  for (int i = 0; i < 1000; ++i) {
    BackendTestAccess::state_changed(backend);
    // Each wait aims at a fixed time from t0, so a late wake-up does not delay the later ones: the
    // last announcement's wait ends at t0 + 1000 ms.
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000 * (i + 1)));
  }
  // Leaves time for a push still pending after the last announcement.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t pushes = 0;
  std::string last;
  for (const auto& s : window.scripts()) {
    if (s.rfind("window.qmOnState", 0) == 0) {
      ++pushes;
      last = s;
    }
  }
  std::printf("pusher: 1000 announcements in one second gave %zu pushes; the last: %s\n", pushes, last.c_str());
  // The window is declared after the backend and so is destroyed before it; the backend must let
  // go of the pointer first.
  backend.set_window(nullptr);
}

// Times one bridge call at a time, from the request until the fake phone's journal has grown by
// one entry.
void teleport_to_journal() {
  constexpr const char* udid = "00008101-000A1B2C3D4E7E1E";
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::DeviceConfig phone;
  phone.udid = udid;
  phone.product_version = "16.7.2";
  fake.attach(phone);
  ::setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);

  api::register_all_commands();
  Backend::Options options;
  options.devices = ios::make_device_services();
  Backend backend(options);
  api::Api api(&backend);
  backend.start();
  backend.wait_for_first_device_poll(15);
  // The first poll may end before a device is active, so this allows up to another second (100
  // waits of 10 ms).
  for (int i = 0; i < 100 && !backend.devices().active_device_id(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> us;
  for (int i = 0; i < 500; ++i) {
    // Read before the call, since the entry may already be in the journal when the reply comes
    // back.
    size_t before = fake.journal().size();
    json body = {{"lat", 48.85 + i * 0.0001}, {"lon", 2.35}};
    auto t0 = Steady::now();
    json reply = api.call("POST", "/api/teleport", body);
    bool applied = fake.journal().wait_for_count(before + 1, std::chrono::seconds(5));
    // Taken before the check, so a failed teleport's time is also among the samples; the loop then
    // ends there.
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (reply["status"] != 200 || !applied) {
      std::printf("teleport %d failed: %s\n", i, reply.dump().c_str());
      break;
    }
  }
  std::printf("teleport through the bridge to the device's journal (%zu): median %.0f us, p90 %.0f us\n", us.size(),
              percentile(us, 0.5), percentile(us, 0.9));
  backend.shutdown(false);
}

}  // namespace

int main(int argc, char** argv) {
  double loop_s = argc > 1 ? std::atof(argv[1]) : 600;
  double idle_s = argc > 2 ? std::atof(argv[2]) : 30;
  // Must exist before any of the three runs builds its backend.
  tests::ScopedDataDir data;  // the state file goes to a folder of its own
  teleport_to_journal();
  pusher();
  loop_period(loop_s, idle_s);
  return 0;
}
