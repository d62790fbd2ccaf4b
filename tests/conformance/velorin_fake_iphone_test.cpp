// The velorin-fake-iphone program as someone runs it: devices from a configuration
// file and from flags, libimobiledevice's tools against it, the journal printed as
// it goes, a clean exit on Ctrl-C.

#include "conformance/third_party_clients.h"
#include "fakes/fake_iphone/certificates.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using testing::HasSubstr;
using velorin::tests::BackgroundProcess;
using velorin::tests::ProcessResult;

const std::string kProgram = std::string(VELORIN_BUILD_DIR) + "/velorin-fake-iphone";

class FakeIphoneProgram : public testing::Test {
 protected:
  ProcessResult tool(const std::string& name, std::vector<std::string> args) {
    auto path = velorin::tests::libimobiledevice_tool(name);
    if (!path) {
      ADD_FAILURE() << name << " is not in PATH (libimobiledevice-utils)";
      return {};
    }
    args.insert(args.begin(), *path);
    return velorin::tests::run_process(args, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket()}},
                                         velorin::tests::kClientTimeout);
  }

  std::string socket() const { return (temp_ / "usbmuxd").string(); }

  velorin::tests::TempDir temp_;
  const std::string dir_ = temp_.path().string();
};

TEST_F(FakeIphoneProgram, ServesDevicesFromItsConfigurationAndFlags) {
  fake_iphone::ProvisioningProfileFields fields;
  fields.name = "Companion";
  fields.uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::ofstream(dir_ + "/companion.mobileprovision", std::ios::binary)
      << fake_iphone::make_provisioning_profile(fields);
  std::ofstream(dir_ + "/devices.json") << R"({"devices": [{
      "udid": "00008110-000A1B2C3D4E5F01", "name": "Work phone", "product_type": "iPhone16,2",
      "product_version": "16.7.2", "provisioning_profiles": ["companion.mobileprovision"]}]})";

  BackgroundProcess program({kProgram, "--socket", socket(), "--config", dir_ + "/devices.json", "--device",
                             "00008110-000A1B2C3D4E5F02", "--name", "Desk phone", "--network"},
                            {});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("device 00008110-000A1B2C3D4E5F02", std::chrono::seconds(20)))
      << program.output();

  ProcessResult listed = tool("idevice_id", {});
  EXPECT_EQ(listed.out, "00008110-000A1B2C3D4E5F01 (USB)\n00008110-000A1B2C3D4E5F02 (Network)\n")
      << listed.describe();
  ProcessResult name = tool("idevice_id", {"00008110-000A1B2C3D4E5F02"});
  EXPECT_EQ(name.out, "Desk phone\n") << name.describe();
  ProcessResult profiles = tool("ideviceprovision", {"-u", "00008110-000A1B2C3D4E5F01", "list"});
  EXPECT_THAT(profiles.out, HasSubstr("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d - Companion")) << profiles.describe();

  ProcessResult set = tool("idevicesetlocation", {"-u", "00008110-000A1B2C3D4E5F01", "--", "10.5", "-20.25"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  EXPECT_TRUE(program.wait_for_output(
      "00008110-000A1B2C3D4E5F01 set 10.5 -20.25 via com.apple.dt.simulatelocation (USB)", std::chrono::seconds(10)))
      << program.output();

  EXPECT_EQ(program.stop(SIGINT, std::chrono::seconds(20)), 0) << program.output();
  struct stat info {};
  EXPECT_NE(stat(socket().c_str(), &info), 0) << "the socket is left behind";
}

TEST_F(FakeIphoneProgram, ExplainsItselfAndRejectsBadArguments) {
  ProcessResult help = velorin::tests::run_process({kProgram, "--help"}, {}, std::chrono::seconds(10));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: velorin-fake-iphone --socket PATH"));

  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{}, "--socket PATH is needed"},
      {{"--socket", "/tmp/x", "--name", "A"}, "--name must follow --device UDID"},
      {{"--socket", "/tmp/x", "--device", "U", "--trust", "maybe"}, "--trust is trusted, locked or untrusted"},
      {{"--socket", "/tmp/x", "--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult result = velorin::tests::run_process(argv, {}, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 2) << c.complaint;
    EXPECT_THAT(result.err, HasSubstr(c.complaint));
  }
}

}  // namespace
