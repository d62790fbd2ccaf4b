// The parts of the device-services layer that need no device: the simulate-location wire
// format, error names and codes, the route a version takes, the UDID check for file names,
// and a missing multiplexer.
#include <gtest/gtest.h>
#include <libimobiledevice/lockdown.h>

#include <cstdlib>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/libimobiledevice_services.h"
#include "velorin/ios/location_route.h"
#include "velorin/ios/lockdown/simulate_location.h"
#include "velorin/ios/udid.h"

namespace velorin::ios {
namespace {

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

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
  for (const Case& c : {Case{48.8583701, "48.8583701"}, Case{90, "90"}, Case{-180, "-180"}, Case{1e-7, "0.0000001"},
                        Case{0.1 + 0.2, "0.30000000000000004"}, Case{-33.8567844, "-33.8567844"}}) {
    EXPECT_EQ(SimulateLocationService::coordinate_text(c.value), c.text);
    EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value);
  }
  EXPECT_THROW(SimulateLocationService::coordinate_text(std::nan("")), DeviceError);
  EXPECT_THROW(SimulateLocationService::encode_set(1.0, HUGE_VAL), DeviceError);
}

TEST(ErrorNames, LockdownErrorsUseTheDevicesOwnNames) {
  struct Case {
    lockdownd_error_t code;
    std::string text;
  };
  for (const Case& c : {Case{LOCKDOWN_E_PASSWORD_PROTECTED, "PasswordProtected (-17)"},
                        Case{LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, "PairingDialogResponsePending (-19)"},
                        Case{LOCKDOWN_E_USER_DENIED_PAIRING, "UserDeniedPairing (-18)"},
                        Case{LOCKDOWN_E_INVALID_HOST_ID, "InvalidHostID (-21)"},
                        Case{LOCKDOWN_E_INVALID_SERVICE, "InvalidService (-27)"},
                        Case{LOCKDOWN_E_MUX_ERROR, "MuxError (-8)"},
                        Case{LOCKDOWN_E_UNKNOWN_ERROR, "UnknownError (-256)"},
                        Case{static_cast<lockdownd_error_t>(-99), "UnknownError (-99)"}}) {
    EXPECT_EQ(lockdown_error_text(c.code), c.text);
  }
}

TEST(ErrorNames, LockdownCodesSayWhatTheCallerCanDo) {
  struct Case {
    lockdownd_error_t code;
    DeviceErrorCode meaning;
  };
  for (const Case& c : {Case{LOCKDOWN_E_PASSWORD_PROTECTED, DeviceErrorCode::locked},
                        Case{LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, DeviceErrorCode::not_trusted},
                        Case{LOCKDOWN_E_USER_DENIED_PAIRING, DeviceErrorCode::not_trusted},
                        Case{LOCKDOWN_E_INVALID_HOST_ID, DeviceErrorCode::not_paired},
                        Case{LOCKDOWN_E_INVALID_SERVICE, DeviceErrorCode::service_refused},
                        Case{LOCKDOWN_E_MUX_ERROR, DeviceErrorCode::device_gone},
                        Case{LOCKDOWN_E_RECEIVE_TIMEOUT, DeviceErrorCode::timeout},
                        Case{LOCKDOWN_E_INVALID_RESPONSE, DeviceErrorCode::protocol},
                        Case{LOCKDOWN_E_UNKNOWN_ERROR, DeviceErrorCode::other}}) {
    EXPECT_EQ(lockdown_error_code(c.code), c.meaning) << lockdown_error_name(c.code);
  }
  EXPECT_EQ(idevice_error_code(IDEVICE_E_NO_DEVICE), DeviceErrorCode::device_gone);
  EXPECT_STREQ(device_error_code_name(DeviceErrorCode::not_trusted), "not_trusted");
}

TEST(LocationRoute, TheMajorVersionDecidesAndUnreadableOnesCountAsFifteen) {
  struct Case {
    const char* version;
    int major;
  };
  for (const Case& c : {Case{"17.4.1", 17}, Case{"16.7.2", 16}, Case{"18", 18}, Case{"beta.1", 15}, Case{"", 15},
                        Case{"17a.0", 15}, Case{unknown_ios_version, 15}}) {
    EXPECT_EQ(major_ios_version(c.version), c.major) << c.version;
  }
}

TEST(FileSafeUdid, OnlyLettersDigitsAndHyphens) {
  for (const char* ok : {"00008110-000A1B2C3D4E5F60", "abcdef0123456789abcdef0123456789abcdef01", "X"}) {
    EXPECT_TRUE(is_file_safe_udid(ok)) << ok;
  }
  for (const char* bad : {"", "../x", "a/b", "a\\b", "a.plist", "a b", "C:", "a\nb", "\xc3\xa9", ".."}) {
    EXPECT_FALSE(is_file_safe_udid(bad)) << bad;
  }
  EXPECT_FALSE(is_file_safe_udid(std::string(65, 'a')));
}

TEST(Multiplexer, UnreachableSocketIsADeviceErrorWithItsReason) {
  tests::TempDir dir;
  std::string address = "UNIX:" + (dir / "no-such-socket").string();
  tests::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", address);
  LibimobiledeviceServices services;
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
