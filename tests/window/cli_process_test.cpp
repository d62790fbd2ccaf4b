// The command line for scripts, as a user runs it: `velorin call` with the fake iPhone on
// the multiplexer address. Replies on standard output, one JSON line each; logs never there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_iphone/fake_iphone.h"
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
  ASSERT_TRUE(fake.journal().wait_for_count(1, 5s));
  EXPECT_DOUBLE_EQ(fake.journal().events_for(kUdid).at(0).latitude, 48.8583701);
  EXPECT_THAT(r.err, ::testing::HasSubstr("running commands"));  // the log's mirror

  // The position is kept for the next run, and the device was not restored on exit.
  r = call({"GET", "/api/status"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_DOUBLE_EQ(lines_of(r.out).at(0)["data"]["lat"].get<double>(), 48.8583701);
  EXPECT_EQ(fake.journal().events_for(kUdid).size(), 1u);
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

TEST_F(CommandLine, BadArgumentsExitWithTwoAndPrintNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"GET"}, {"POST", "/api/teleport", "{bad"}}) {
    ProcessResult r = call(args);
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.describe();
  }
}

}  // namespace
