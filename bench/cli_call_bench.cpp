// A one-shot `velorin call POST /api/teleport` as a whole process, against the fake
// iPhone on its UNIX socket, side by side in one run with the device tools:
//  - an iOS 16 phone: velorin versus `idevicesetlocation` (libimobiledevice-utils);
//  - an iOS 17.5 phone: velorin alone, each call setting up the tunnel from nothing.
// Each round alternates the programs; a velorin call counts only when the fake's journal
// holds its position the moment the process has exited. idevicesetlocation exits without
// waiting for the phone, so its entry may land just after: it is given a moment.
//
//   ./build/bench_cli_call_bench [rounds] [velorin program]   (10 rounds and build/velorin
//                                                             by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "bench/latency.h"
#include "support/child_process.h"
#include "support/fake_phones.h"
#include "support/temp_dir.h"

using namespace velorin;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIos16 = "00008101-000A1B2C3D4E5F60";
constexpr const char* kIos17 = "00008120-001A2B3C4D5E6F70";

// The middle sample (the upper one of an even count).
double median(const std::vector<double>& v) { return bench::percentile(v, 0.5); }

struct Timed {
  double seconds = 0;
  bool ok = false;
  std::string detail;
};

// Runs one program to its end, timed as a whole process; ok when it exits 0 and the
// journal holds one more event for udid than before: already when the process has exited,
// or, with `settle` (a program that exits without waiting for the phone), within that time
// after (not counted in the time).
Timed timed_run(const std::vector<std::string>& args, const tests::Environment& env, fake_iphone::FakeIphone& fake,
                const std::string& udid, std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  const std::size_t before = fake.journal().events_for(udid).size();
  const auto start = Steady::now();
  const tests::ProcessResult r = tests::run_process(args, env, std::chrono::seconds(60));
  Timed t;
  t.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  const auto arrived = [&](const std::vector<fake_iphone::LocationEvent>& all) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
             return e.udid == udid;
           })) == before + 1;
  };
  const bool delivered = settle.count() > 0 ? fake.journal().wait_until(arrived, settle)
                                            : arrived(fake.journal().events());
  t.ok = r.exit_code == 0 && delivered;
  if (!t.ok) {
    t.detail = "events " + std::to_string(before) + " -> " + std::to_string(fake.journal().events_for(udid).size()) +
               "; " + r.describe();
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string velorin = argc > 2 ? std::string(argv[2]) : std::string(VELORIN_BUILD_DIR) + "/velorin";
  tests::TempDir root;

  // One phone per fake, so that each program finds the phone it is timed against.
  fake_iphone::FakeIphone old_fake{{.developer_image_mounted = true}};
  old_fake.attach(tests::phone_of_version(kIos16, "16.7.2", "Bench phone"));
  fake_iphone::FakeIphone new_fake{{.developer_image_mounted = true}};
  fake_iphone::ios17::Ios17Support ios17{new_fake};
  new_fake.attach(tests::phone_of_version(kIos17, "17.5", "Bench phone"));

  const tests::Environment old_env = {{"USBMUXD_SOCKET_ADDRESS", old_fake.libusbmuxd_address()},
                                      {"LOCALAPPDATA", (root / "data16").string()}};
  const tests::Environment new_env = {{"USBMUXD_SOCKET_ADDRESS", new_fake.libusbmuxd_address()},
                                      {"LOCALAPPDATA", (root / "data17").string()}};

  std::vector<double> ours16, theirs16, ours17;
  for (int i = 0; i < rounds; ++i) {
    // A position of its own each round, so that no call can pass on an earlier one.
    const double lat = 48.8 + 0.001 * i, lon = 2.29 + 0.001 * i;
    const std::string body = "{\"lat\": " + std::to_string(lat) + ", \"lon\": " + std::to_string(lon) + "}";
    Timed t = timed_run({velorin, "call", "POST", "/api/teleport", body}, old_env, old_fake, kIos16);
    if (!t.ok) {
      std::fprintf(stderr, "velorin (iOS 16) did not deliver before it exited: %s\n", t.detail.c_str());
      return 1;
    }
    ours16.push_back(t.seconds);
    // The tool writes the position and exits without waiting for the phone's read.
    t = timed_run({"/usr/bin/idevicesetlocation", "-u", kIos16, "--", std::to_string(lat), std::to_string(lon)}, old_env,
                  old_fake, kIos16, std::chrono::seconds(2));
    if (!t.ok) {
      std::fprintf(stderr, "idevicesetlocation did not deliver: %s\n", t.detail.c_str());
      return 1;
    }
    theirs16.push_back(t.seconds);
    t = timed_run({velorin, "call", "POST", "/api/teleport", body}, new_env, new_fake, kIos17);
    if (!t.ok) {
      std::fprintf(stderr, "velorin (iOS 17.5) did not deliver before it exited: %s\n", t.detail.c_str());
      return 1;
    }
    ours17.push_back(t.seconds);
  }
  std::printf("One teleport as a whole process, median of %d (each delivered before its process exited;\n"
              "this build's device client: %s):\n",
              rounds, VELORIN_DEVICE_CLIENT_NAME);
  std::printf("  iOS 16    velorin call POST /api/teleport  %.3f s\n", median(ours16));
  std::printf("  iOS 16    idevicesetlocation               %.3f s\n", median(theirs16));
  std::printf("  iOS 16    ratio (velorin / idevicesetlocation) %.2f\n", median(ours16) / median(theirs16));
  std::printf("  iOS 17.5  velorin call POST /api/teleport  %.3f s  (tunnel set up each call; tunnels opened: %d)\n",
              median(ours17), static_cast<int>(ios17.device(kIos17).counters().tunnels_opened));
  return 0;
}
