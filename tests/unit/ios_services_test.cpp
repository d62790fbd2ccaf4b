// The parts of the device-services layer that need no device: the simulate-location wire
// format, error names and codes, the route a version takes, the UDID check for file names,
// and a missing multiplexer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/mux_device_services.h"
#include "velorin/ios/location_route.h"
#include "velorin/ios/lockdown/simulate_location.h"
#include "velorin/ios/udid.h"

namespace velorin::ios {
namespace {

// Checks device-layer functions against tables of literal inputs and results: message bytes,
// coordinate texts, error names and categories, version numbers and the UDID check. be32 spells
// out big-endian integers by hand, so the expected messages do not depend on the encoder under
// test. The last test differs: it points the multiplexer address at a socket that does not exist
// and expects each service call to fail with a DeviceError.
std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A set message is the number 0 followed by each coordinate as a 4-byte length and its text:
// "37.774929" has 9 characters and "-122.419416" has 11. A clear message is the number 1 alone.
TEST(SimulateLocationWire, SetAndClearMessages) {
  EXPECT_EQ(SimulateLocationService::encode_set(37.774929, -122.419416),
            be32(0) + be32(9) + "37.774929" + be32(11) + "-122.419416");
  EXPECT_EQ(SimulateLocationService::encode_clear(), be32(1));
}

TEST(SimulateLocationWire, CoordinatesArePlainDecimalsThatReadBackExactly) {
  struct Case {
    double value;
    std::string text;
  };
  // The text must avoid exponents and padding but keep enough digits to restore the same double.
  // So 1e-7 becomes "0.0000001", 90 gets no ".0", and 0.1 + 0.2 needs 17 significant digits.
  for (const Case& c : {Case{48.8583701, "48.8583701"}, Case{90, "90"}, Case{-180, "-180"}, Case{1e-7, "0.0000001"},
                        Case{0.1 + 0.2, "0.30000000000000004"}, Case{-33.8567844, "-33.8567844"}}) {
    EXPECT_EQ(SimulateLocationService::coordinate_text(c.value), c.text);
    // Exact comparison is intended: a text that reads back one bit off would already be too short.
    EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value);
  }
  EXPECT_THROW(SimulateLocationService::coordinate_text(std::nan("")), DeviceError);
  // The finite latitude shows that the longitude is checked as well; infinity has no decimal form
  // to send.
  EXPECT_THROW(SimulateLocationService::encode_set(1.0, HUGE_VAL), DeviceError);
}

TEST(ErrorNames, LockdownErrorsUseTheDevicesOwnNames) {
  struct Case {
    int code;
    std::string text;
  };
  // -99 has no name of its own, so it shares the text UnknownError with -256 but keeps its number
  // in the message.
  for (const Case& c : {Case{lockdown_errc::password_protected, "PasswordProtected (-17)"},
                        Case{lockdown_errc::pairing_dialog_response_pending, "PairingDialogResponsePending (-19)"},
                        Case{lockdown_errc::user_denied_pairing, "UserDeniedPairing (-18)"},
                        Case{lockdown_errc::invalid_host_id, "InvalidHostID (-21)"},
                        Case{lockdown_errc::invalid_service, "InvalidService (-27)"},
                        Case{lockdown_errc::mux_error, "MuxError (-8)"},
                        Case{lockdown_errc::unknown_error, "UnknownError (-256)"},
                        Case{-99, "UnknownError (-99)"}}) {
    EXPECT_EQ(lockdown_error_text(c.code), c.text);
  }
}

TEST(ErrorNames, LockdownCodesSayWhatTheCallerCanDo) {
  struct Case {
    int code;
    DeviceErrorCode meaning;
  };
  // Several codes can share one meaning: a pairing dialog still open and a refused pairing both
  // give not_trusted, while an invalid host ID gives not_paired.
  for (const Case& c : {Case{lockdown_errc::password_protected, DeviceErrorCode::locked},
                        Case{lockdown_errc::pairing_dialog_response_pending, DeviceErrorCode::not_trusted},
                        Case{lockdown_errc::user_denied_pairing, DeviceErrorCode::not_trusted},
                        Case{lockdown_errc::invalid_host_id, DeviceErrorCode::not_paired},
                        Case{lockdown_errc::invalid_service, DeviceErrorCode::service_refused},
                        Case{lockdown_errc::mux_error, DeviceErrorCode::device_gone},
                        Case{lockdown_errc::receive_timeout, DeviceErrorCode::timeout},
                        Case{lockdown_errc::invalid_response, DeviceErrorCode::protocol},
                        Case{lockdown_errc::unknown_error, DeviceErrorCode::other}}) {
    EXPECT_EQ(lockdown_error_code(c.code), c.meaning) << lockdown_error_name(c.code);
  }
  EXPECT_EQ(idevice_error_code(idevice_errc::no_device), DeviceErrorCode::device_gone);
  EXPECT_STREQ(device_error_code_name(DeviceErrorCode::not_trusted), "not_trusted");
}

TEST(LocationRoute, TheMajorVersionDecidesAndUnreadableOnesCountAsFifteen) {
  struct Case {
    const char* version;
    int major;
  };
  // The part before the first dot must be a plain number, so "17a.0" does not pass for 17. What
  // cannot be read counts as 15, below the first tunnel version, and so does not select the
  // tunnel.
  for (const Case& c : {Case{"17.4.1", 17}, Case{"16.7.2", 16}, Case{"18", 18}, Case{"26.1", 26}, Case{"27.0", 27},
                        Case{"beta.1", 15}, Case{"", 15}, Case{"17a.0", 15}, Case{"-1.0", 15},
                        Case{unknown_ios_version, 15}}) {
    EXPECT_EQ(major_ios_version(c.version), c.major) << c.version;
    // The literal 17 pins first_tunnel_ios_version, so changing that constant makes this fail.
    EXPECT_EQ(major_ios_version(c.version) >= first_tunnel_ios_version, c.major >= 17) << c.version;
  }
}

TEST(LocationRoute, OnlyIOS17BeforeCoreDeviceProxyLacksTheTunnel) {
  struct Case {
    const char* version;
    int minor;
    bool lacks;
  };
  // A version lacks the proxy when its major number is 17 and its minor number is below 4. The
  // minor is compared as a number, so "17.10" has it, and a missing or unreadable minor counts as
  // 0, so "17" and "17.x" lack it. 16.7.2 and 18.0 are outside the rule whatever their minor.
  for (const Case& c : {Case{"17.0", 0, true}, Case{"17.3.1", 3, true}, Case{"17.3", 3, true}, Case{"17", 0, true},
                        Case{"17.4", 4, false}, Case{"17.4.1", 4, false}, Case{"17.10", 10, false},
                        Case{"18.0", 0, false}, Case{"26.1", 1, false}, Case{"27.0", 0, false},
                        Case{"16.7.2", 7, false}, Case{"17.x", 0, true}}) {
    EXPECT_EQ(minor_ios_version(c.version), c.minor) << c.version;
    EXPECT_EQ(lacks_core_device_proxy(c.version), c.lacks) << c.version;
  }
}

TEST(FileSafeUdid, OnlyLettersDigitsAndHyphens) {
  for (const char* ok : {"00008110-000A1B2C3D4E5F60", "abcdef0123456789abcdef0123456789abcdef01", "X"}) {
    EXPECT_TRUE(is_file_safe_udid(ok)) << ok;
  }
  // Separators, dots, spaces, colons and control characters could change which file a name refers
  // to. The two bytes c3 a9 are a UTF-8 letter, which shows that the check accepts ASCII letters
  // alone.
  for (const char* bad : {"", "../x", "a/b", "a\\b", "a.plist", "a b", "C:", "a\nb", "\xc3\xa9", ".."}) {
    EXPECT_FALSE(is_file_safe_udid(bad)) << bad;
  }
  // These are permitted characters, so it is the length of 65 that gets refused.
  EXPECT_FALSE(is_file_safe_udid(std::string(65, 'a')));
}

TEST(Multiplexer, UnreachableSocketIsADeviceErrorWithItsReason) {
  tests::TempDir dir;
  // The path lies in a new temporary directory where nothing creates a socket, so the test fails
  // to connect even on a machine with a running usbmuxd. The variable is set before the services
  // object exists, so it holds whenever the address is read.
  std::string address = "UNIX:" + (dir / "no-such-socket").string();
  tests::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", address);
  MuxDeviceServices services;
  try {
    services.list_devices();
    ADD_FAILURE() << "listing without a multiplexer succeeded";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot reach usbmuxd"), std::string::npos) << e.what();
  }
  EXPECT_THROW(services.open_lockdown("00008110-000A1B2C3D4E5F60"), DeviceError);
  EXPECT_THROW(services.open_location_simulation("00008110-000A1B2C3D4E5F60"), DeviceError);
}

}  // namespace
}  // namespace velorin::ios
