// Fetching developer images from a download source (the fake web services): a file is
// streamed to disk under the cap of its kind and appears under its final name, owner-only,
// only when it arrived whole and checked; a source that sends too much, a web page or an
// image the iPhone refuses leaves nothing behind, and the failure says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "fakes/fake_web/fake_web.h"
#include "support/fake_phones.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/base/config.h"
#include "velorin/base/file_io.h"
#include "velorin/base/http_client.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/ios/device_services.h"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using fake_web::Failure;
using fake_web::Service;
using ::testing::HasSubstr;

constexpr std::uint64_t kMiB = 1024 * 1024;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class ImageDownloadTest : public ::testing::Test {
 protected:
  ImageDownloadTest() {
    config::set_config_for_testing(config::defaults());
    web.serve_files(source.path());
  }
  ~ImageDownloadTest() override { config::set_config_for_testing(config::defaults()); }

  // Every reply of the file service fails this way, for files whose name ends so.
  void fail_files(const std::string& ending, Failure failure, std::uint64_t oversized_bytes = 0) {
    fake_web::Behaviour b;
    b.failure_for = [ending, failure](const fake_web::Request& r) {
      return r.path.ends_with(ending) ? failure : Failure::none;
    };
    if (oversized_bytes) b.oversized_bytes = oversized_bytes;
    web.set(Service::files, b);
  }

  fake_web::FakeWebServer web;
  tests::TempDir source;  // what the download source serves
  tests::TempDir dir;
};

TEST_F(ImageDownloadTest, FileArrivesWholeUnderItsCapOrNotAtAll) {
  fs::create_directories(source / "16.7");
  write_file_atomically(source / "16.7" / "DeveloperDiskImage.dmg", std::string(300000, 'i'));
  const fs::path target = dir / "DeveloperDiskImage.dmg";
  struct Case {
    const char* name;
    Failure failure;
    const char* path;
    const char* error;  // nullptr: the download succeeds
  } cases[] = {
      {"whole file", Failure::none, "/files/16.7/DeveloperDiskImage.dmg", nullptr},
      {"announced size over the cap", Failure::oversized, "/files/big", "the server announced 64 MiB, more than the 1 MiB"},
      {"endless body", Failure::oversized_unannounced, "/files/big", "the server sent more than 1 MiB"},
      {"web page", Failure::not_json, "/files/16.7/DeveloperDiskImage.dmg", "the server sent a web page (text/html"},
      {"missing file", Failure::none, "/files/16.7/nothing", "HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    web.set(Service::files, {.failure = c.failure, .oversized_bytes = 64 * kMiB});
    std::uint64_t most = 0, total = 0;
    http::DownloadOptions options;
    options.max_bytes = kMiB;
    options.progress = [&](std::uint64_t received, std::uint64_t of) { most = std::max(most, received), total = of; };
    if (!c.error) {
      http::download_file(web.base_url() + c.path, target, options);
      EXPECT_EQ(read_file(target), std::string(300000, 'i'));
      EXPECT_EQ(most, 300000u);
      EXPECT_EQ(total, 300000u);
      EXPECT_EQ(mode_of(target), 0600u);
    } else {
      try {
        http::download_file(web.base_url() + c.path, target, options);
        ADD_FAILURE() << "downloaded";
      } catch (const http::RequestError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      EXPECT_FALSE(fs::exists(target));
      EXPECT_LE(most, kMiB);
    }
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
  // The client stopped at its cap, long before the server's 64 MiB (what it sent beyond
  // fits in the sockets' buffers).
  EXPECT_LT(web.oversized_bytes_sent(), 2 * 16 * kMiB);
}

TEST_F(ImageDownloadTest, BadSourceLeavesNothingBehindAndAGoodOneMountsOwnerOnly) {
  constexpr const char* kOld = "00008101-000A1B2C3D4E5F60";
  constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";
  fake_iphone::FakeIphone fake{fake_iphone::FakeIphoneOptions{}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::SigningServer signing;
  tests::ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  std::shared_ptr<ios::DeviceServices> services = ios::make_device_services();
  tests::TempDir chosen;  // the user's folder, without images
  const fs::path store = dir / "DeveloperDiskImages";
  DeveloperImages images{{.folder = chosen.path(),
                          .signing_url = signing.url(),
                          .devices = services,
                          .download_template = web.base_url() + "/files/{version}/{file}",
                          .download_folder = store}};
  fake.attach(tests::phone_of_version(kOld, "16.7.2"));
  // A signature made for another image: the iPhone refuses it.
  fake_iphone::make_developer_image_bundle(source.path(), "16.7", "another key");

  struct Case {
    const char* name;
    std::function<void()> source_fault;
    ios::DeviceErrorCode code;
    const char* reason;
  } cases[] = {
      {"signature without end", [&] { fail_files(".signature", Failure::oversized_unannounced, 256 * kMiB); },
       ios::DeviceErrorCode::no_image_fits,
       "The developer image download failed at DeveloperDiskImage.dmg.signature: the server sent more than 4 KiB."},
      {"image announced too large", [&] { fail_files(".dmg", Failure::oversized, 256 * kMiB); },
       ios::DeviceErrorCode::no_image_fits,
       "failed at DeveloperDiskImage.dmg: the server announced 256 MiB, more than the 128 MiB this file may have."},
      {"web page for the image", [&] { fail_files(".dmg", Failure::not_json); }, ios::DeviceErrorCode::no_image_fits,
       "failed at DeveloperDiskImage.dmg: the server sent a web page (text/html) instead of the file."},
      {"image the iPhone refuses", [&] { web.set(Service::files, {}); }, ios::DeviceErrorCode::image_refused,
       "Velorin removed it; the next try downloads it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.source_fault();
    try {
      images.mount_on_device(kOld);
      ADD_FAILURE() << "mounted";
    } catch (const ios::DeviceError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    EXPECT_FALSE(fs::exists(store / "16.7")) << "kept to be offered again";
    EXPECT_FALSE(images.mounting(kOld).has_value());
  }
  EXPECT_LT(web.oversized_bytes_sent(), 2 * 16 * kMiB);
  EXPECT_FALSE(fake.mounted_image(kOld).has_value());

  // The source mended: the next mount fetches the image anew, and a phone on iOS 17 its
  // personalized image.
  fake_iphone::make_developer_image_bundle(source.path(), "16.7");
  fake_iphone::make_personalized_image_bundle(source / "Personalized");
  fake.attach(tests::phone_of_version(kNew, "17.5"));
  for (const char* udid : {kOld, kNew}) {
    SCOPED_TRACE(udid);
    EXPECT_TRUE(images.mount_on_device(udid));
    EXPECT_TRUE(fake.mounted_image(udid).has_value());
  }
  EXPECT_EQ(mode_of(store), 0700u);
  for (const fs::path& folder : {store / "16.7", store / "Personalized"}) {
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      EXPECT_NE(entry.path().extension(), ".part");
    }
  }
}

}  // namespace
}  // namespace velorin
