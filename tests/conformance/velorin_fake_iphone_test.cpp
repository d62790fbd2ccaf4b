// The velorin-fake-iphone program as someone runs it: devices from a configuration
// file and from flags, libimobiledevice's tools against it, the journal printed as
// it goes, a clean exit on Ctrl-C.

#include "conformance/go_ios_agent.h"
#include "conformance/third_party_clients.h"
#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using testing::HasSubstr;
using velorin::tests::BackgroundProcess;
using velorin::tests::ProcessResult;

// The build passes its output directory as a string literal, so the tests run the program just
// built and don't look for one in PATH.
const std::string kProgram = std::string(VELORIN_BUILD_DIR) + "/velorin-fake-iphone";

// The text between `start` and the next `end` in `text`.
std::string after(const std::string& text, const std::string& start, const std::string& end) {
  // A missing `start` gives an empty string. Callers then fail at their next step, as an empty
  // address connects to nothing.
  auto at = text.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  return text.substr(at, text.find(end, at) - at);
}

// GoogleTest builds a new fixture for each test, so the temporary directory and the socket path
// under it belong to one test alone.
class FakeIphoneProgram : public testing::Test {
 protected:
  // Runs a libimobiledevice tool against this test's socket. A tool that isn't installed is
  // recorded as a non-fatal failure and an empty result is returned, so the calling test carries
  // on to its own expectations.
  ProcessResult tool(const std::string& name, std::vector<std::string> args) {
    auto path = velorin::tests::libimobiledevice_tool(name);
    if (!path) {
      ADD_FAILURE() << name << " is not in PATH (libimobiledevice-utils)";
      return {};
    }
    args.insert(args.begin(), *path);
    // libusbmuxd reads this variable to find its daemon. Without it the tools would talk to the
    // machine's own usbmuxd and list whatever phones are plugged in.
    return velorin::tests::run_process(args, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket()}},
                                         velorin::tests::kClientTimeout);
  }

  std::string socket() const { return (temp_ / "usbmuxd").string(); }

  velorin::tests::TempDir temp_;
  // Must stay declared after temp_, since members are initialized in declaration order and this
  // one reads the path from it.
  const std::string dir_ = temp_.path().string();
};

TEST_F(FakeIphoneProgram, ServesDevicesFromItsConfigurationAndFlags) {
  fake_iphone::ProvisioningProfileFields fields;
  fields.name = "Companion";
  fields.uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program is started to read it.
  std::ofstream(dir_ + "/companion.mobileprovision", std::ios::binary)
      << fake_iphone::make_provisioning_profile(fields);
  // The profile is named without a directory and lies beside devices.json. This device states no
  // connection, and the listing below expects it on USB.
  std::ofstream(dir_ + "/devices.json") << R"({"developer_image": "mounted", "devices": [{
      "udid": "00008110-000A1B2C3D4E5F01", "name": "Work phone", "product_type": "iPhone16,2",
      "product_version": "16.7.2", "provisioning_profiles": ["companion.mobileprovision"]}]})";

  // --name and --network apply to the --device before them, so they shape the second phone and
  // leave the one from the configuration file as it was.
  BackgroundProcess program({kProgram, "--socket", socket(), "--config", dir_ + "/devices.json", "--device",
                             "00008110-000A1B2C3D4E5F02", "--name", "Desk phone", "--network"},
                            {});
  ASSERT_TRUE(program.started());
  // No tool may run before this: one started too early could find no socket or an incomplete
  // device list.
  ASSERT_TRUE(program.wait_for_output("device 00008110-000A1B2C3D4E5F02", std::chrono::seconds(20)))
      << program.output();

  ProcessResult listed = tool("idevice_id", {});
  // Comparing the whole output also pins the order, with the configuration file's device ahead of
  // the one from the flags, and rules out extra devices.
  EXPECT_EQ(listed.out, "00008110-000A1B2C3D4E5F01 (USB)\n00008110-000A1B2C3D4E5F02 (Network)\n")
      << listed.describe();
  ProcessResult name = tool("idevice_id", {"00008110-000A1B2C3D4E5F02"});
  EXPECT_EQ(name.out, "Desk phone\n") << name.describe();
  ProcessResult profiles = tool("ideviceprovision", {"-u", "00008110-000A1B2C3D4E5F01", "list"});
  EXPECT_THAT(profiles.out, HasSubstr("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d - Companion")) << profiles.describe();

  // The "--" ends option parsing, so the negative longitude -20.25 isn't taken for an option.
  ProcessResult set = tool("idevicesetlocation", {"-u", "00008110-000A1B2C3D4E5F01", "--", "10.5", "-20.25"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  // The exit code only tells that the tool was content; the journal line proves which coordinates
  // arrived, at which device and through which service.
  EXPECT_TRUE(program.wait_for_output(
      "00008110-000A1B2C3D4E5F01 set 10.5 -20.25 via com.apple.dt.simulatelocation (USB)", std::chrono::seconds(10)))
      << program.output();

  EXPECT_EQ(program.stop(SIGINT, std::chrono::seconds(20)), 0) << program.output();
  struct stat info {};
  // A Unix socket's file outlives the process that bound it unless it is unlinked, so stat() has
  // to fail here.
  EXPECT_NE(stat(socket().c_str(), &info), 0) << "the socket is left behind";
}

TEST_F(FakeIphoneProgram, OffersTheIos17TunnelWithTheSettingsAsked) {
  // The setting is the string "yes" where a boolean belongs. The program has to refuse to start,
  // with exit code 2 and the setting's name on stderr, and not read it as true.
  std::ofstream(dir_ + "/bad.json") << R"({"devices": [{"udid": "00008110-000A1B2C3D4E5F01",
      "product_version": "17.5", "service_settings": {"core_device_proxy": {"refuse_location_channel": "yes"}}}]})";
  ProcessResult bad = velorin::tests::run_process({kProgram, "--socket", socket(), "--config", dir_ + "/bad.json"}, {},
                                                  std::chrono::seconds(10));
  EXPECT_EQ(bad.exit_code, 2) << bad.describe();
  EXPECT_THAT(bad.err, HasSubstr("refuse_location_channel must be true or false"));

  const std::string udid = "00008110-000A1B2C3D4E5F03";
  // Port 0 lets the system choose a free port, which is read back from the output further down.
  // The image is mounted by default but --no-developer-image follows --device, so this phone
  // starts without its developer tools.
  BackgroundProcess program({kProgram, "--socket", socket(), "--signing-server", "127.0.0.1:0", "--developer-image",
                             "mounted", "--device", udid, "--version", "17.5", "--no-developer-image"},
                            {});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("device " + udid, std::chrono::seconds(20))) << program.output();
  auto go_ios = velorin::tests::go_ios_binary();
  ASSERT_TRUE(go_ios) << "go-ios not found in node_modules (npm ci, run by ./test, installs it)";
  velorin::tests::GoIosAgent agent(*go_ios, "unix://" + socket());
  // start() is called only if ready() holds, as && stops at the first false.
  ASSERT_TRUE(agent.ready() && agent.start());
  ASSERT_TRUE(agent.wait_for_tunnel(udid, std::chrono::seconds(30))) << agent.output();
  ProcessResult listed = agent.ios({"rsd", "ls", "--udid=" + udid});
  // With exceptions turned off, bad JSON gives a discarded value that is no object, so the next
  // assertion prints what go-ios said and no exception escapes.
  auto services = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(services.is_object()) << listed.describe();
  EXPECT_TRUE(services.contains("com.apple.mobile.lockdown.remote.trusted")) << listed.describe();
  EXPECT_FALSE(services.contains("com.apple.instruments.dtservicehub")) << listed.describe();

  // go-ios mounts the personalized image with a ticket from the program's signing
  // server (as its proxy); the next tunnel's discovery lists the developer tools.
  std::string signing = after(program.output(), "signing server http://", "/");
  fake_iphone::make_personalized_image_bundle(temp_.path() / "ddi", fake_iphone::kDefaultTestImageSize,
                                              fake_iphone::ManifestFlags::rules_and_literals);  // as go-ios 1.2.0 needs
  ProcessResult mount = agent.ios({"image", "mount", "--path=" + (temp_.path() / "ddi").string(), "--udid=" + udid,
                                   "--proxyurl=http://" + signing});
  EXPECT_THAT(mount.out + mount.err, HasSubstr("success mounting image")) << mount.describe() << program.output();
  // The old tunnel must be dropped first; otherwise the wait below could be satisfied by it, and
  // its service list dates from before the mount.
  EXPECT_EQ(agent.forget_tunnel(udid), 204);
  ASSERT_TRUE(agent.wait_for_tunnel(udid, std::chrono::seconds(30))) << agent.output();
  listed = agent.ios({"rsd", "ls", "--udid=" + udid});
  EXPECT_THAT(listed.out, HasSubstr("com.apple.instruments.dtservicehub")) << listed.describe();
  EXPECT_EQ(program.stop(SIGINT, std::chrono::seconds(20)), 0) << program.output();
}

TEST_F(FakeIphoneProgram, IsDrivenAtRunTimeThroughItsControlSocketAndReachedOverTcp) {
  const std::string udid = "00008110-000A1B2C3D4E5F01";
  const std::string control = dir_ + "/control";
  BackgroundProcess program({kProgram, "--tcp", "127.0.0.1:0", "--control", control, "--developer-image", "mounted",
                             "--device", udid},
                            {});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("device " + udid, std::chrono::seconds(20))) << program.output();
  // libusbmuxd reaches a usbmuxd on TCP as it reaches Apple's on Windows.
  const std::string usbmuxd = after(program.output(), "usbmuxd listening on ", " (TCP)");
  // The counterpart of tool() for a HOST:PORT address. It dereferences the lookup's result, so the
  // assertion on the installed tools has to stay ahead of the first call.
  auto tool_over_tcp = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), *velorin::tests::libimobiledevice_tool(name));
    return velorin::tests::run_process(args, {{"USBMUXD_SOCKET_ADDRESS", usbmuxd}}, velorin::tests::kClientTimeout);
  };
  // Puts the client form of the program before the words: command({"lock", udid}) runs
  // "velorin-fake-iphone control <dir>/control lock <udid>".
  auto command = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {kProgram, "control", control});
    return velorin::tests::run_process(words, {}, std::chrono::seconds(10));
  };
  // Serves as the probe for whether the location service can be used: it must fail while refused,
  // work once allowed, fail after the reboot and work again after the mount.
  auto set_location = [&] { return tool_over_tcp("idevicesetlocation", {"-u", udid, "--", "1.5", "2.5"}); };
  ASSERT_TRUE(velorin::tests::libimobiledevice_tool("idevice_id")) << "libimobiledevice-utils is missing";

  EXPECT_EQ(tool_over_tcp("idevice_id", {"-l"}).out, udid + "\n");

  ProcessResult locked = command({"lock", udid});
  EXPECT_EQ(locked.exit_code, 0) << locked.describe();
  EXPECT_EQ(locked.out, "ok: " + udid + " locked\n");
  EXPECT_THAT(tool_over_tcp("ideviceinfo", {"-u", udid}).err, HasSubstr("Password protected"));
  // Given without a UDID, the command still reaches the one device there is, as the next query
  // shows.
  EXPECT_EQ(command({"unlock"}).exit_code, 0);
  EXPECT_EQ(tool_over_tcp("ideviceinfo", {"-u", udid, "-k", "DeviceName"}).out, "iPhone\n");

  EXPECT_EQ(command({"refuse", "com.apple.dt.simulatelocation"}).exit_code, 0);
  EXPECT_NE(set_location().exit_code, 0);
  EXPECT_EQ(command({"allow", "com.apple.dt.simulatelocation"}).exit_code, 0);
  EXPECT_EQ(set_location().exit_code, 0);
  EXPECT_TRUE(
      program.wait_for_output(udid + " set 1.5 2.5 via com.apple.dt.simulatelocation", std::chrono::seconds(10)));

  // A reboot takes the developer image away; a client mounts it again.
  EXPECT_EQ(command({"reboot", udid}).exit_code, 0);
  EXPECT_NE(set_location().exit_code, 0);
  // The same program writes the image that is mounted next, in a folder named after the version,
  // with the signature beside it under the added suffix ".signature".
  ProcessResult made = velorin::tests::run_process(
      {kProgram, "make-image", "developer", dir_ + "/images", "--version", "16.7"}, {}, std::chrono::seconds(10));
  ASSERT_EQ(made.exit_code, 0) << made.describe();
  const std::string image = dir_ + "/images/16.7/DeveloperDiskImage.dmg";
  ProcessResult mounted = tool_over_tcp("ideviceimagemounter", {"-u", udid, image, image + ".signature"});
  EXPECT_EQ(mounted.exit_code, 0) << mounted.describe();
  EXPECT_EQ(set_location().exit_code, 0);

  // Detaching must empty the list while the program keeps running, and attaching must bring the
  // same UDID back.
  EXPECT_EQ(command({"detach"}).exit_code, 0);
  EXPECT_EQ(tool_over_tcp("idevice_id", {"-l"}).out, "");
  EXPECT_EQ(command({"attach"}).exit_code, 0);
  EXPECT_EQ(tool_over_tcp("idevice_id", {"-l"}).out, udid + "\n");

  ProcessResult unknown = command({"wobble"});
  // A command the running program turns down exits with 1 and reports on stdout, unlike bad
  // start-up arguments, which exit with 2 and report on stderr.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("error: unknown command"));
  EXPECT_EQ(program.stop(SIGINT, std::chrono::seconds(20)), 0) << program.output();
  struct stat info {};
  EXPECT_NE(stat(control.c_str(), &info), 0) << "the control socket is left behind";
}

TEST_F(FakeIphoneProgram, ExplainsItselfAndRejectsBadArguments) {
  ProcessResult help = velorin::tests::run_process({kProgram, "--help"}, {}, std::chrono::seconds(10));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: velorin-fake-iphone --socket PATH"));

  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  // The rows after the first give --socket, so that the complaint about a missing address can't
  // come in place of the one under test.
  const Case cases[] = {
      {{}, "--socket PATH or --tcp HOST:PORT is needed"},
      {{"--socket", "/tmp/x", "--name", "A"}, "--name must follow --device UDID"},
      {{"--socket", "/tmp/x", "--device", "U", "--trust", "maybe"}, "--trust is trusted, locked or untrusted"},
      {{"--socket", "/tmp/x", "--bogus"}, "unknown option --bogus"},
      {{"--socket", "/tmp/x", "--device", "U", "--network", "--network-address", "10.0.0.7"},
       "network_address must be an IPv6 address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult result = velorin::tests::run_process(argv, {}, std::chrono::seconds(10));
    // The expected complaint is printed on failure to tell which row of the table went wrong.
    EXPECT_EQ(result.exit_code, 2) << c.complaint;
    EXPECT_THAT(result.err, HasSubstr(c.complaint));
  }
}

}  // namespace
