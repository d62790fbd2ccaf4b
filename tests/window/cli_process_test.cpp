// The command line for scripts, as a user runs it: `velorin call` with the fake iPhone on
// the multiplexer address. Replies on standard output, one JSON line each; logs never there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "velorin/base/json.h"

using namespace velorin;
using namespace velorin::tests;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_iphone::DeviceConfig phone;
    phone.udid = kUdid;
    phone.product_version = "16.7.2";
    fake.attach(phone);
  }

  Environment environment() const {
    return {{"LOCALAPPDATA", data.path().string()},
            {"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
  ProcessResult call(std::vector<std::string> args) {
    args.insert(args.begin(), {VELORIN_PROGRAM, "call"});
    return run_process(args, environment(), 60s);
  }
  ProcessResult call_script(const std::string& script) {
    const auto file = data.path() / "script.txt";
    std::ofstream(file) << script;
    return run_process({"/bin/sh", "-c", "exec \"$0\" call - < \"$1\"", VELORIN_PROGRAM, file.string()},
                       environment(), 60s);
  }

  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  TempDir data;
};

TEST_F(CommandLine, OneCommandPrintsItsEnvelopeAndTeleportsTheDevice) {
  ProcessResult r = call({"POST", "/api/teleport", R"({"lat": 48.8583701, "lon": 2.2944813})"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.describe();
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["data"]["device_delivered"], true);
  // On the phone before the process ended: nothing is waited for here.
  ASSERT_EQ(fake.journal().events_for(kUdid).size(), 1u);
  EXPECT_DOUBLE_EQ(fake.journal().events_for(kUdid).at(0).latitude, 48.8583701);
  EXPECT_THAT(r.err, ::testing::HasSubstr("running commands"));  // the log's mirror

  // The position is kept for the next run, and the device was not restored on exit.
  r = call({"GET", "/api/status"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_DOUBLE_EQ(lines_of(r.out).at(0)["data"]["lat"].get<double>(), 48.8583701);
  // A command that shows the device waits for its listing, names included.
  EXPECT_EQ(lines_of(r.out).at(0)["data"]["active_device"]["ios_version"], "16.7.2") << r.describe();
  EXPECT_EQ(fake.journal().events_for(kUdid).size(), 1u);

  // A later run's stop clears the phone that run never sent to.
  r = call({"POST", "/api/stop"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(lines_of(r.out).at(0)["data"]["message"], "Real location restored");
  ASSERT_TRUE(fake.journal().wait_for_count(2, 5s));
  EXPECT_EQ(fake.journal().events_for(kUdid).back().kind, fake_iphone::LocationEvent::Kind::clear);
}

TEST_F(CommandLine, ScriptRunsStepsInOrderAndFailsWhenAnyCommandFails) {
  ProcessResult r = call_script(
      "[\"POST\", \"/api/teleport\", {\"lat\": 1.5, \"lon\": 2.5}]\n"
      "{\"wait_s\": 0.2}\n"
      "[\"GET\", \"/api/status\"]\n"
      "not json\n"
      "\n"
      "[\"GET\", \"/api/no-such-command\", null]\n"
      "[\"POST\", \"/api/stop\"]\n");
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.describe();
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["data"]["mode"], "teleport");
  EXPECT_EQ(lines[2]["status"], 400);
  EXPECT_EQ(lines[3]["status"], 404);
  EXPECT_EQ(lines[4]["data"]["message"], "Real location restored");
  ASSERT_TRUE(fake.journal().wait_for_count(2, 5s));
  EXPECT_EQ(fake.journal().events_for(kUdid).back().kind, fake_iphone::LocationEvent::Kind::clear);
}

// Two scripts adding favourites at the same moment: every add is acknowledged, and every
// acknowledged favourite is in the file afterwards; nothing is set aside.
TEST_F(CommandLine, TwoScriptsAddingFavouritesAtOnceLoseNothing) {
  constexpr int kEach = 300;
  std::string scripts[2];
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      scripts[p] += R"(["POST", "/api/favourites/add", {"name": "s)" + std::to_string(p) + "-" + std::to_string(i) +
                    R"(", "lat": )" + std::to_string(10 + p) + R"(, "lon": )" + std::to_string(0.001 * i) + "}]\n";
    }
    std::ofstream(data.path() / ("adds" + std::to_string(p) + ".txt")) << scripts[p];
  }
  ProcessResult results[2];
  std::vector<std::thread> runs;
  for (int p = 0; p < 2; ++p) {
    runs.emplace_back([&, p] {
      results[p] = run_process({"/bin/sh", "-c", "exec \"$0\" call - < \"$1\"", VELORIN_PROGRAM,
                                (data.path() / ("adds" + std::to_string(p) + ".txt")).string()},
                               environment(), 120s);
    });
  }
  for (auto& run : runs) run.join();
  for (const ProcessResult& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kEach));
    for (const json& line : lines) ASSERT_EQ(line["status"], 200) << line;
  }
  ProcessResult listed = call({"GET", "/api/favourites"});
  ASSERT_EQ(listed.exit_code, 0) << listed.describe();
  json reply = lines_of(listed.out).at(0)["data"];
  EXPECT_EQ(reply["favourites"].size(), 2u * kEach);
  EXPECT_EQ(reply["notice"], nullptr);
  std::set<std::string> names;
  for (const json& f : reply["favourites"]) names.insert(f["name"].get<std::string>());
  EXPECT_EQ(names.size(), 2u * kEach);
}

// With no save dialog, each export writes to the file its body names; one that names none
// is refused with what to add, and the script's exit code says so.
TEST_F(CommandLine, ExportsWriteToTheFileTheirPathNames) {
  const auto out = data.path() / "exports";
  std::filesystem::create_directories(out);
  auto to = [&](const char* name) { return (out / name).string(); };
  auto file_text = [](const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  };
  ProcessResult r = call_script(
      R"(["POST", "/api/favourites/add", {"name": "Tower", "lat": 48.8584, "lon": 2.2945}])" "\n"
      R"(["POST", "/api/favourites/export", {"format": "csv", "path": ")" + to("f.csv") + "\"}]\n" +
      R"(["POST", "/api/gpx/export", {"waypoints": [{"lat": 1.5, "lon": 2.5}], "path": ")" + to("r.gpx") + "\"}]\n" +
      R"(["POST", "/api/sideload/export_pairing", {"path": ")" + to("pairing.plist") + "\"}]\n" +
      R"(["POST", "/api/favourites/export", {"format": "json"}])" "\n");
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.describe();
  EXPECT_EQ(lines[1]["data"]["saved_to"], to("f.csv"));
  EXPECT_THAT(file_text(to("f.csv")), ::testing::HasSubstr("Tower"));
  EXPECT_EQ(lines[2]["data"]["saved_to"], to("r.gpx"));
  EXPECT_THAT(file_text(to("r.gpx")), ::testing::HasSubstr("<trkpt"));
  EXPECT_EQ(lines[3]["data"]["exported_path"], to("pairing.plist")) << lines[3];
  EXPECT_THAT(file_text(to("pairing.plist")), ::testing::HasSubstr("HostCertificate"));
  EXPECT_EQ(lines[4]["status"], 400);
  EXPECT_THAT(lines[4]["data"]["detail"].get<std::string>(), ::testing::HasSubstr("\"path\""));
}

// A teleport whose position does not reach a phone still answers (the engine moved), but
// the call fails and says why, and it does so without sitting out the device wait.
TEST_F(CommandLine, ATeleportThatReachesNoPhoneExitsWithOneAndItsReason) {
  struct Case {
    const char* name;
    std::function<void(fake_iphone::FakeIphone&)> arrange;
  };
  const Case cases[] = {
      {"no phone", [](fake_iphone::FakeIphone& f) { f.detach(kUdid); }},
      {"a locked phone", [](fake_iphone::FakeIphone& f) { f.set_trust(kUdid, fake_iphone::TrustState::locked); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_iphone::FakeIphone own{{.developer_image_mounted = true}};
    fake_iphone::DeviceConfig phone;
    phone.udid = kUdid;
    phone.product_version = "16.7.2";
    own.attach(phone);
    c.arrange(own);
    Environment env = environment();
    env["USBMUXD_SOCKET_ADDRESS"] = own.libusbmuxd_address();
    ProcessResult r = run_process({VELORIN_PROGRAM, "call", "POST", "/api/teleport", R"({"lat": 1.5, "lon": 2.5})"},
                                  env, 10s);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.describe();
    EXPECT_EQ(lines[0]["status"], 200);
    EXPECT_EQ(lines[0]["data"]["device_delivered"], false);
    ASSERT_TRUE(lines[0]["data"]["device_error"].is_string());
    EXPECT_THAT(r.err, ::testing::HasSubstr("did not reach the device"));
    EXPECT_TRUE(own.journal().events_for(kUdid).empty());
  }
}

// A phone that never answers StartService: the teleport says so, with what to do, well
// inside the command's limit, and the process ends normally when the script ends.
TEST(CommandLineStall, APhoneThatStallsIsReportedAndTheProcessEndsCleanly) {
  constexpr const char* kStalled = "00008120-001A2B3C4D5E6F70";
  for (const char* version : {"17.5", "16.7.2"}) {
    SCOPED_TRACE(version);
    fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
    fake_iphone::ios17::Ios17Support ios17{fake};
    fake_iphone::DeviceConfig phone;
    phone.udid = kStalled;
    phone.product_version = version;
    phone.faults.start_service_delay = 60s;
    fake.attach(phone);
    TempDir data;
    ProcessResult r = run_process({VELORIN_PROGRAM, "call", "POST", "/api/teleport", R"({"lat": 1.5, "lon": 2.5})"},
                                  {{"LOCALAPPDATA", data.path().string()},
                                   {"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}},
                                  45s);
    ASSERT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.describe();
    EXPECT_EQ(lines[0]["status"], 200);
    EXPECT_EQ(lines[0]["data"]["device_delivered"], false);
    EXPECT_THAT(lines[0]["data"]["device_error"].get<std::string>(),
                ::testing::AllOf(::testing::HasSubstr("did not answer"), ::testing::HasSubstr("plug it back in")));
    EXPECT_TRUE(fake.journal().events_for(kStalled).empty());
  }
}

// Stop with the phone unplugged says so and fails the script; the phone, which keeps the
// simulated place, gets its real one the moment it is plugged in again, even in a later run.
TEST_F(CommandLine, StopWithThePhoneUnpluggedRestoresItWhenItIsBack) {
  ProcessResult r = call({"POST", "/api/teleport", R"({"lat": 1.5, "lon": 2.5})"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(fake.detach(kUdid));

  r = call({"POST", "/api/stop"});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  json reply = lines_of(r.out).at(0);
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["data"]["message"],
            "Your iPhone is disconnected. Its real location will be restored when you plug it back in.");
  EXPECT_EQ(reply["data"]["device_cleared"], false);
  ASSERT_EQ(fake.journal().events_for(kUdid).size(), 1u);

  // Plugged in again while a later script runs: it is cleared without being asked.
  fake_iphone::DeviceConfig phone;
  phone.udid = kUdid;
  phone.product_version = "16.7.2";
  r = call_script(R"(["GET", "/api/status"])" "\n" R"({"wait_s": 0.5})" "\n");
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(fake.journal().events_for(kUdid).size(), 1u);  // still unplugged: nothing sent
  fake.attach(phone);
  r = call_script(R"({"wait_s": 1})" "\n" R"(["GET", "/api/status"])" "\n");
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(fake.journal().wait_for_count(2, 5s));
  EXPECT_EQ(fake.journal().events_for(kUdid).back().kind, fake_iphone::LocationEvent::Kind::clear);

  // Paid once: a later run sends nothing more.
  r = call({"GET", "/api/status"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(fake.journal().events_for(kUdid).size(), 2u);
}

// iOS 17: the tunnel is set up from nothing and the position is on the phone before the
// process ends.
TEST(CommandLineIos17, OneTeleportSetsUpTheTunnelAndDeliversBeforeExit) {
  constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::DeviceConfig phone;
  phone.udid = kNew;
  phone.product_type = "iPhone16,2";
  phone.product_version = "17.5";
  fake.attach(phone);
  TempDir data;
  ProcessResult r = run_process({VELORIN_PROGRAM, "call", "POST", "/api/teleport", R"({"lat": 35.6586, "lon": 139.7454})"},
                                {{"LOCALAPPDATA", data.path().string()},
                                 {"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}},
                                60s);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(lines_of(r.out).at(0)["data"]["device_delivered"], true);
  auto events = fake.journal().events_for(kNew);
  ASSERT_EQ(events.size(), 1u) << r.describe();
  EXPECT_DOUBLE_EQ(events[0].latitude, 35.6586);
  EXPECT_EQ(ios17.device(kNew).counters().tunnels_opened, 1u);
}

TEST_F(CommandLine, BadArgumentsExitWithTwoAndPrintNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"GET"}, {"POST", "/api/teleport", "{bad"}}) {
    ProcessResult r = call(args);
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.describe();
  }
}

}  // namespace
