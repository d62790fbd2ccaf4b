// Fetching a developer image from the download source: the file appears under its final
// name only when it arrived whole and its size matches what the server announced.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "velorin/base/file_io.h"
#include "velorin/base/http_client.h"

namespace velorin {
namespace {

namespace fs = std::filesystem;

class ImageDownloadTest : public ::testing::Test {
 protected:
  ImageDownloadTest() {
    server.Get("/whole", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'i'), "application/octet-stream");
    });
    server.Get("/unsized", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        sink.done();
        return true;
      });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ImageDownloadTest() override {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  tests::TempDir dir;
};

TEST_F(ImageDownloadTest, CompleteFileIsRenamedIntoPlaceWithItsProgress) {
  const fs::path target = dir / "16.7" / "DeveloperDiskImage.dmg";
  std::uint64_t last = 0, total = 0;
  http::DownloadOptions options;
  options.progress = [&](std::uint64_t received, std::uint64_t of) { last = received, total = of; };
  http::download_file(url("/whole"), target, options);
  EXPECT_EQ(read_file(target), std::string(300000, 'i'));
  EXPECT_EQ(last, 300000u);
  EXPECT_EQ(total, 300000u);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

TEST_F(ImageDownloadTest, FailedOrUncheckedFilesLeaveNothingBehind) {
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
  } cases[] = {{"/unsized", 1 << 20}, {"/missing", 1 << 20}, {"/whole", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path target = dir / "DeveloperDiskImage.dmg";
    http::DownloadOptions options;
    options.max_bytes = c.max_bytes;
    EXPECT_THROW(http::download_file(url(c.path), target, options), http::RequestError);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
}

}  // namespace
}  // namespace velorin
