// Run-time control of the fake: each command changes the device as a person at the
// phone would and answers one line; the control socket answers every line it gets.

#include "fakes/fake_iphone/control.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/tests/fake_iphone_clients.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fake_iphone::Control;
using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::TrustState;
using testing::StartsWith;
using namespace fake_iphone_test;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-00000000000000C1";

// Everything but the udid keeps its default, and the tests lean on those defaults: the "devices"
// row expects USB and iOS 16.7.2, and the first "lock" expects a trusted device.
DeviceConfig device(const std::string& udid) {
  DeviceConfig config;
  config.udid = udid;
  return config;
}

// The rows are one session on one device, run in order, so each starts from the state the rows
// before it left. The second "lock" fails because "untrust" came before it, and "devices" reports
// no image because of the reboot. Moving or adding a row can change what later rows must expect.
TEST(FakeIphoneControl, EachCommandChangesTheDeviceAndAnswersOneLine) {
  FakeIphone fake{{.developer_image_mounted = true}};
  fake_iphone::ios17::Ios17Support ios17(fake);
  Control control(fake, &ios17);
  fake.attach(device(kUdid));
  // These ask the fake again on each call, so a check sees the state after its command and not a
  // copy from the start.
  auto trust = [&] { return fake.config(kUdid).trust; };
  auto mounted = [&] { return fake.config(kUdid).developer_image_mounted.value_or(false); };
  // Taken before the first command, so the "trust" row can show that the record did not change.
  const auto stale_record = fake.pair_record(kUdid);

  // `answer` is the start of the expected line. `holds` checks the device's state and stays empty
  // where the answer alone is tested.
  struct Case {
    std::string command;
    std::string answer;
    std::function<bool()> holds;
  };
  const Case cases[] = {
      {"lock", "ok: " + kUdid + " locked", [&] { return trust() == TrustState::locked; }},
      {"unlock " + kUdid, "ok: " + kUdid + " unlocked", [&] { return trust() == TrustState::trusted; }},
      {"untrust", "ok: " + kUdid + " no longer trusts this host", [&] { return trust() == TrustState::untrusted; }},
      {"lock", "error: " + kUdid + " does not trust this host; trust it first",
       [&] { return trust() == TrustState::untrusted; }},
      // The device forgot this host: Trust tapped, it takes the next Pair request, but the
      // record usbmuxd holds stays stale.
      {"trust", "ok: " + kUdid + ": Trust tapped",
       [&] { return trust() == TrustState::trusted && fake.pair_record(kUdid) == stale_record; }},
      {"set-delay 250", "ok: " + kUdid + " sets and clears take 250 ms",
       [&] { return fake.config(kUdid).faults.set_delay == 250ms; }},
      {"clear-delay", "ok: " + kUdid + " sets and clears take 0 ms",
       [&] { return fake.config(kUdid).faults.set_delay == 0ms; }},
      {"set-delay soon", "error: a delay is a whole number of milliseconds, not \"soon\"", {}},
      {"refuse com.apple.misagent ServiceProhibited",
       "ok: " + kUdid + " refuses com.apple.misagent with ServiceProhibited",
       [&] { return fake.config(kUdid).faults.refused_services.at("com.apple.misagent") == "ServiceProhibited"; }},
      {"allow com.apple.misagent", "ok: " + kUdid + " allows com.apple.misagent",
       [&] { return fake.config(kUdid).faults.refused_services.empty(); }},
      {"unmount", "ok: " + kUdid + "'s developer image unmounted", [&] { return !mounted(); }},
      {"mount", "ok: " + kUdid + "'s developer image mounted", [&] { return mounted(); }},
      {"reboot", "ok: " + kUdid + " rebooted: connections dropped, developer image unmounted, new nonce",
       [&] { return !mounted() && fake.device_id(kUdid); }},
      {"detach", "ok: " + kUdid + " detached", [&] { return !fake.device_id(kUdid); }},
      {"detach", "error: " + kUdid + " is not attached", {}},
      {"attach usb", "ok: " + kUdid + " attached over USB as device",
       [&] { return fake.device_id(kUdid).has_value(); }},
      {"drop-tunnel", "ok: dropped 0 tunnel(s) of " + kUdid, {}},
      {"devices", "ok: " + kUdid + " USB trusted iOS 16.7.2 image unmounted", {}},
      {"wobble", "error: unknown command \"wobble\" (\"help\" lists them)", {}},
      {"   ", "error: no command (\"help\" lists them)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(control.run(c.command), StartsWith(c.answer)) << c.command;
    // Calling an empty std::function throws, so rows without a state check are skipped here.
    if (c.holds) {
      EXPECT_TRUE(c.holds()) << c.command;
    }
  }

  // With two devices, each command must say which.
  fake.attach(device("00008110-00000000000000C2"));
  EXPECT_EQ(control.run("lock"), "error: name the device: lock UDID ...");
  // The refused command must not have locked the first device either.
  EXPECT_EQ(trust(), TrustState::trusted);
}

// Goes through the ready-made client first and then a raw socket, because the raw one can send
// several lines in a single write.
TEST(FakeIphoneControl, TheControlSocketAnswersEveryLine) {
  FakeIphone fake;
  fake.attach(device(kUdid));
  Control control(fake);
  velorin::tests::TempDir folder;
  fake_iphone::ControlServer server(control, (folder / "control").string());

  std::string error;
  EXPECT_EQ(fake_iphone::send_control_command(server.path(), "lock " + kUdid, 5s, &error), "ok: " + kUdid + " locked");
  EXPECT_EQ(fake.config(kUdid).trust, TrustState::locked);

  int fd = connect_unix(server.path());
  ASSERT_GE(fd, 0);
  // One write mixes a CRLF ending, an empty line and a plain LF. The CR must not become part of
  // the udid, and the empty line must bring no answer, or its text would show up between the two
  // expected ones.
  ASSERT_TRUE(send_bytes(fd, "unlock\r\n\nset-delay 5\n"));
  std::string answers;
  // Reads exactly the expected length, since waiting for the end of the stream would hang on a
  // connection the server keeps open until the timeout.
  ASSERT_TRUE(read_exactly(fd, answers,
                           ("ok: " + kUdid + " unlocked\nok: " + kUdid + " sets and clears take 5 ms\n").size(), 5s));
  EXPECT_EQ(answers, "ok: " + kUdid + " unlocked\nok: " + kUdid + " sets and clears take 5 ms\n");
  close(fd);

  // After stop() the same path must refuse clients, and the call reports this through its empty
  // result and `error`.
  server.stop();
  EXPECT_FALSE(fake_iphone::send_control_command(server.path(), "lock", 1s, &error));
  EXPECT_THAT(error, StartsWith("cannot connect to " + server.path()));
}

}  // namespace
