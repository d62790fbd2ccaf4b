// Developer disk image figures against the fake iPhone over its UNIX socket:
//  - uploading and mounting a 64 MiB signed image, timed as whole processes side by side:
//    `velorin call POST /api/images/mount` versus `ideviceimagemounter IMAGE SIGNATURE`;
//  - from plugging in a rebooted iOS 17 phone (no image, a new nonce) to its first
//    delivered location, with the personalized image available and the signing server
//    on 127.0.0.1.
//
//   ./build/bench_image_mount_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "bench/latency.h"
#include "support/child_process.h"
#include "support/fake_phones.h"
#include "support/run_loop.h"
#include "support/feed_driver.h"
#include "support/temp_dir.h"
#include "support/worker_pools.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/ios/device_services.h"

using namespace velorin;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOld = "00008101-000A1B2C3D4E5BEC";
constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";
constexpr std::uint64_t kImageBytes = 64ull * 1024 * 1024;

// The middle sample (the upper one of an even count).
double median(const std::vector<double>& v) { return bench::percentile(v, 0.5); }

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  tests::TempDir root;
  fake_iphone::FakeIphone fake{fake_iphone::FakeIphoneOptions{}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::SigningServer signing;
  fake.attach(tests::phone_of_version(kOld, "16.7.2", "Bench phone"));
  ::setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);

  // A 64 MiB signed image, and the personalized bundle.
  const fs::path images = root / "images";
  const tests::ProcessResult made = tests::run_process(
      {std::string(VELORIN_BUILD_DIR) + "/velorin-fake-iphone", "make-image", "developer", images.string(), "--version",
       "16.7", "--size", std::to_string(kImageBytes)},
      {}, std::chrono::seconds(60));
  if (made.exit_code != 0) {
    std::fprintf(stderr, "could not make the image: %s\n", made.describe().c_str());
    return 1;
  }
  fake_iphone::make_personalized_image_bundle(images / "Personalized");
  const fs::path image = images / "16.7" / "DeveloperDiskImage.dmg";
  const fs::path signature = images / "16.7" / "DeveloperDiskImage.dmg.signature";

  // Our side: the velorin program with a data folder that remembers the image folder.
  const fs::path data = root / "data";
  fs::create_directories(data / "Velorin");
  std::ofstream(data / "Velorin" / "settings.json") << "{\"developer_image_folder\": \"" << images.string() << "\"}";
  const tests::Environment env = {{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()},
                                  {"LOCALAPPDATA", data.string()}};

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    fake.unmount_developer_image(kOld);
    auto start = Steady::now();
    auto r = tests::run_process({std::string(VELORIN_BUILD_DIR) + "/velorin", "call", "POST", "/api/images/mount"},
                                env, std::chrono::seconds(120));
    ours.push_back(seconds_since(start));
    if (r.exit_code != 0 || !fake.mounted_image(kOld).has_value()) {
      std::fprintf(stderr, "velorin did not mount: %s\n", r.describe().c_str());
      return 1;
    }
    fake.unmount_developer_image(kOld);
    start = Steady::now();
    r = tests::run_process({"/usr/bin/ideviceimagemounter", "-u", kOld, image.string(), signature.string()}, env,
                           std::chrono::seconds(120));
    theirs.push_back(seconds_since(start));
    if (r.exit_code != 0 || !fake.mounted_image(kOld).has_value()) {
      std::fprintf(stderr, "ideviceimagemounter did not mount: %s\n", r.describe().c_str());
      return 1;
    }
  }
  // The same mount inside this process: the upload and mount alone, without the
  // program's start-up and first device listing.
  std::vector<double> in_process;
  {
    DeveloperImages mounter{{.folder = images, .devices = ios::make_device_services(), .download_template = ""}};
    for (int i = 0; i < rounds; ++i) {
      fake.unmount_developer_image(kOld);
      const auto start = Steady::now();
      mounter.mount_on_device(kOld);
      in_process.push_back(seconds_since(start));
    }
  }
  const double mib = static_cast<double>(kImageBytes) / (1024.0 * 1024.0);
  std::printf("64 MiB signed image, whole process, median of %d:\n", rounds);
  std::printf("  velorin call POST /api/images/mount  %.3f s  (%.1f MiB/s)\n", median(ours), mib / median(ours));
  std::printf("  ideviceimagemounter                  %.3f s  (%.1f MiB/s)\n", median(theirs), mib / median(theirs));
  std::printf("  ratio (theirs / ours)                %.2f\n", median(theirs) / median(ours));
  std::printf("  our mounter in-process (no start-up) %.3f s  (%.1f MiB/s)\n", median(in_process),
              mib / median(in_process));

  // A rebooted iOS 17 phone: plugged in, then the first delivered location.
  fake.detach(kOld);
  auto services = ios::make_device_services();
  tests::TempDir tickets;
  auto developer_images = std::make_shared<DeveloperImages>(DeveloperImages::Options{.folder = images,
                                                                                     .signing_url = signing.url(),
                                                                                     .devices = services,
                                                                                     .download_template = "",
                                                                                     .ticket_folder = tickets.path()});
  const std::size_t signed_before = signing.issued().size();
  std::vector<double> first_set;
  for (int i = 0; i < rounds + 2; ++i) {
    fake.attach(tests::phone_of_version(kNew, "17.5", "Bench phone"));  // plugged in after a reboot: no image, a fresh nonce
    const auto start = Steady::now();
    tests::FeedDriver driver{services, developer_images};
    driver.select(kNew);
    const bool delivered = driver.send(48.8583701, 2.2944813);
    const double took = seconds_since(start);
    if (!delivered) {
      std::fprintf(stderr, "the first location was not delivered: %s\n", driver.last_delivery()->detail.c_str());
      return 1;
    }
    first_set.push_back(took);
    fake.detach(kNew);
  }
  std::printf("Rebooted iOS 17 phone plugged in to its first delivered location (mount included), median of %d: "
              "%.3f s (min %.3f, max %.3f); %zu of the mounts asked the signing server, the others used the "
              "ticket the phone held\n",
              static_cast<int>(first_set.size()), median(first_set),
              *std::min_element(first_set.begin(), first_set.end()),
              *std::max_element(first_set.begin(), first_set.end()), signing.issued().size() - signed_before);
  return 0;
}
