// The Debian package as a user gets it: its control fields and files, and the program run
// from the places the package puts it, unpacked into a folder of the test's own (nothing is
// installed on the machine). package.make makes and unpacks the package first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_iphone/fake_iphone.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "velorin/app/app.h"
#include "velorin/base/config.h"
#include "velorin/base/json.h"
#include "window/support/x_look.h"

using namespace velorin;
using namespace velorin::tests;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const fs::path kPackageDir = VELORIN_PACKAGE_DIR;
const std::vector<int> kIconSizes = {16, 32, 48, 64, 128, 256};

fs::path deb_file() {
  std::error_code ec;
  for (fs::directory_iterator it(kPackageDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".deb") return it->path();
  }
  return {};
}

uint32_t big_endian32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(b.at(at + i));
  return v;
}

uint32_t little_endian(const std::string& b, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | uint8_t(b.at(at + i));
  return v;
}

// The width and height of a PNG image, or 0 x 0 when the bytes are not one.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  return {big_endian32(bytes, 16), big_endian32(bytes, 20)};
}

// The control fields dpkg-deb reads from the package.
std::map<std::string, std::string> control_fields(const fs::path& deb) {
  ProcessResult r = run_process({VELORIN_DPKG_DEB, "--field", deb.string()}, {}, 30s);
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == ' ') {
      fields[last] += "\n" + line;
    } else if (auto colon = line.find(": "); colon != std::string::npos) {
      last = line.substr(0, colon);
      fields[last] = line.substr(colon + 2);
    }
  }
  return fields;
}

// The package names of a Depends field, alternatives included, without versions.
std::set<std::string> package_names(const std::string& depends) {
  std::set<std::string> names;
  std::string name;
  bool in_name = true;
  for (char c : depends + ",") {
    if (c == ',' || c == '|') {
      if (!name.empty()) names.insert(name);
      name.clear();
      in_name = true;
    } else if (c == ' ' || c == '(' || c == ':') {
      if (!name.empty()) in_name = false;
    } else if (in_name) {
      name += c;
    }
  }
  return names;
}

// A copy of the unpacked package for one test, with a shipped configuration in its resource
// folder that points every outside service at a closed local port, or where a test says.
class UnpackedCopy {
 public:
  UnpackedCopy() {
    fs::copy(kPackageDir / "root", dir_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::path program() const { return dir_.path() / "usr" / "bin" / "velorin"; }
  fs::path resources() const { return dir_.path() / "usr" / "share" / "velorin"; }

  void ship_config(const std::map<std::string, std::string>& services) const {
    json all = json::object();
    for (const auto& [name, url] : config::defaults()["services"].items()) all[name] = "http://127.0.0.1:1";
    for (const auto& [name, url] : services) all[name] = url;
    std::ofstream(resources() / "config.json") << json{{"services", all}}.dump(2);
  }

 private:
  TempDir dir_;
};

// An update record served on 127.0.0.1, counting who asked for it.
class UpdateRecord {
 public:
  UpdateRecord() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      res.set_content(R"({"latest": "9.9.9", "min_supported": "1.0.0"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateRecord() {
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }
  int asked() const { return asked_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> asked_{0};
  std::thread serving_;
};

}  // namespace

TEST(DebianPackage, NamesItsRuntimeLibrariesAndHoldsTheProgramPageAndIcons) {
  const fs::path deb = deb_file();
  ASSERT_FALSE(deb.empty()) << "no package in " << kPackageDir;
  auto fields = control_fields(deb);
  EXPECT_EQ(fields["Package"], "velorin");
  EXPECT_EQ(fields["Version"], "2.0.0");
  // What the programs link, found from the binaries; a missing one would fail on a fresh machine.
  std::set<std::string> depends = package_names(fields["Depends"]);
  std::vector<std::string> libraries = {"libc6",  "libstdc++6",   "libplist3",  "libssl3",           "libcurl4",
                                         "libnghttp2-14", "libxml2", "libpcre2-8-0", "libgtk-3-0", "libwebkit2gtk-4.1-0"};
  // Our own device client speaks to the multiplexer itself.
  const bool libimobiledevice = std::string(VELORIN_DEVICE_CLIENT_NAME) == "libimobiledevice";
  for (const char* library : {"libimobiledevice6", "libusbmuxd6"}) {
    if (libimobiledevice) {
      libraries.push_back(library);
    } else {
      EXPECT_FALSE(depends.count(library)) << library << " is in Depends: " << fields["Depends"];
    }
  }
  for (const std::string& library : libraries) {
    EXPECT_TRUE(depends.count(library)) << library << " is not in Depends: " << fields["Depends"];
  }
  EXPECT_THAT(fields["Recommends"], HasSubstr("usbmuxd"));

  const fs::path root = kPackageDir / "root";
  const std::string id = app::APPLICATION_ID;
  for (const char* program : {"usr/bin/velorin", "usr/bin/velorin-window"}) {
    auto perms = fs::status(root / program).permissions();
    EXPECT_TRUE(fs::is_regular_file(root / program) && (perms & fs::perms::others_exec) != fs::perms::none) << program;
  }
  for (const std::string& file : std::vector<std::string>{
           "usr/share/velorin/static/index.html", "usr/share/velorin/static/js/main.js",
           "usr/share/velorin/static/vendor/leaflet/leaflet-src.esm.js", "usr/share/velorin/velorin.png",
           "usr/share/applications/" + id + ".desktop", "usr/share/icons/hicolor/scalable/apps/" + id + ".svg"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  // The page's map module and nothing it does not load: no source maps, no other builds.
  for (const char* unused : {"leaflet.js", "leaflet-src.js", "leaflet.js.map", "leaflet-src.esm.js.map"}) {
    EXPECT_FALSE(fs::exists(root / "usr/share/velorin/static/vendor/leaflet" / unused)) << unused;
  }
  // The copyright of what is shipped, Leaflet's licence included, in Debian's place.
  const std::string copyright = file_text(root / "usr/share/doc/velorin/copyright");
  EXPECT_THAT(copyright, HasSubstr("Upstream-Name: Velorin"));
  EXPECT_THAT(copyright, HasSubstr("License: BSD-2-clause\n BSD 2-Clause License\n .\n Copyright (c) 2010-2023"));

  for (int size : kIconSizes) {
    std::string file =
        "usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" + id + ".png";
    auto side = png_size(file_text(root / file));
    EXPECT_EQ(side, std::make_pair(uint32_t(size), uint32_t(size))) << file;
  }

  // The desktop entry starts the installed program with the installed icon.
  const fs::path entry = root / "usr/share/applications" / (id + ".desktop");
  ProcessResult valid = run_process({VELORIN_DESKTOP_FILE_VALIDATE, entry.string()}, {}, 30s);
  EXPECT_EQ(valid.exit_code, 0) << valid.describe();
  EXPECT_THAT(file_text(entry), HasSubstr("\nExec=velorin\n"));
  EXPECT_THAT(file_text(entry), HasSubstr("\nIcon=" + id + "\n"));
}

// Velorin.ico holds each rendered size as a PNG entry, its directory pointing at whole images.
TEST(DebianPackage, TheIconFileHoldsEverySizeAsAPng) {
  std::string ico = file_text(kPackageDir / "root/usr/share/velorin/Velorin.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(little_endian(ico, 0, 2), 0u);
  EXPECT_EQ(little_endian(ico, 2, 2), 1u);  // an icon
  ASSERT_EQ(little_endian(ico, 4, 2), kIconSizes.size());
  size_t expected_offset = 6 + 16 * kIconSizes.size();
  for (size_t i = 0; i < kIconSizes.size(); ++i) {
    size_t at = 6 + 16 * i;
    uint32_t side = uint8_t(ico.at(at)) == 0 ? 256 : uint8_t(ico.at(at));
    EXPECT_EQ(side, uint32_t(kIconSizes[i])) << "entry " << i;
    EXPECT_EQ(uint8_t(ico.at(at + 1)), uint8_t(ico.at(at))) << "entry " << i;
    EXPECT_EQ(little_endian(ico, at + 6, 2), 32u) << "entry " << i;  // bits per pixel
    uint32_t size = little_endian(ico, at + 8, 4), offset = little_endian(ico, at + 12, 4);
    EXPECT_EQ(offset, expected_offset) << "entry " << i;
    ASSERT_LE(size_t(offset) + size, ico.size()) << "entry " << i;
    EXPECT_EQ(png_size(ico.substr(offset, size)), std::make_pair(side, side)) << "entry " << i;
    expected_offset = size_t(offset) + size;
  }
  EXPECT_EQ(expected_offset, ico.size());
}

// `velorin call` from the unpacked /usr/bin reads the shipped configuration of the unpacked
// /usr/share/velorin (the update record's address) and teleports the fake iPhone.
TEST(DebianPackage, TheUnpackedProgramRunsFromItsInstalledPlaces) {
  UnpackedCopy copy;
  UpdateRecord record;
  copy.ship_config({{"update_record", record.url()}});
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::DeviceConfig phone;
  phone.udid = "00008101-000A1B2C3D4E5F60";
  phone.product_version = "16.7.2";
  fake.attach(phone);
  TempDir local;
  const fs::path script = local / "script.txt";
  std::ofstream(script) << "[\"GET\", \"/api/app/version\"]\n"
                           "[\"POST\", \"/api/teleport\", {\"lat\": 48.8583701, \"lon\": 2.2944813}]\n";

  ProcessResult r =
      run_process({"/bin/sh", "-c", "exec \"$0\" call - < \"$1\"", copy.program().string(), script.string()},
                  {{"LOCALAPPDATA", local.path().string()},
                   {"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}},
                  60s);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::vector<json> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(replies.size(), 2u) << r.describe();
  EXPECT_EQ(replies[0]["data"]["current"], "2.0.0") << r.describe();
  EXPECT_EQ(replies[0]["data"]["latest"], "9.9.9") << r.describe();
  EXPECT_EQ(record.asked(), 1);
  EXPECT_EQ(replies[1]["data"]["device_delivered"], true) << r.describe();
  ASSERT_EQ(fake.journal().events_for(phone.udid).size(), 1u);
  EXPECT_DOUBLE_EQ(fake.journal().events_for(phone.udid).at(0).latitude, 48.8583701);
}

// The window of the unpacked program shows the page of the unpacked static folder (whose
// script asks for the update record through the bridge) and the drawn icon.
TEST(DebianPackage, TheUnpackedWindowShowsItsPageAndTheDrawnIcon) {
  UnpackedCopy copy;
  UpdateRecord record;
  copy.ship_config({{"update_record", record.url()}});
  Desktop desktop;
  TempDir local;
  DesktopProcess app({copy.program().string()}, desktop.environment(local.path()), local / "output.txt");
  XLook x(desktop.display());
  unsigned long window = x.wait_for_window("Velorin");
  ASSERT_NE(window, 0u) << file_text(local / "output.txt");
  EXPECT_TRUE(eventually([&] { return x.has_icon(window); }));
  EXPECT_TRUE(eventually([&] { return record.asked() > 0; })) << file_text(local / "output.txt");

  x.request_close(window);
  EXPECT_EQ(app.wait(30s), 0) << file_text(local / "output.txt");
  std::string log = file_text(local / "Velorin" / "logs" / "velorin.log");
  EXPECT_THAT(log, HasSubstr("[INFO] velorin: Resources in " + copy.resources().string() + "\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Window failed")));
}
