// The fake lockdownd through libimobiledevice in this process: trust states, TLS
// sessions in and out, values before and inside a session.

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::Plist;
using fake_iphone::TrustState;
using namespace fake_iphone_test;

// Plays a host against a fake device by making libimobiledevice's own lockdown calls and checking
// the error codes and values that come back. Each test attaches a device and connects either with
// a full handshake or with a plain client on which it starts sessions or pairs by hand. The trust
// state is then changed through the fake, and pair records and session counters show what the host
// and the device made of it. The fake is declared before the UseFake that refers to it, so it is
// built first and destroyed last.
class FakeLockdownd : public testing::Test {
 protected:
  std::string attach(TrustState trust, const std::string& version = "16.7.2") {
    DeviceConfig config;
    // Adding 100 keeps the suffix three digits wide: the first device ends in 100, the second in
    // 101, so identifiers differ but have equal length.
    config.udid = "00008110-0000000000000" + std::to_string(100 + next_++);
    config.trust = trust;
    config.product_version = version;
    fake.attach(config);
    return config.udid;
  }

  // The device handle lives only for this call, while the client stays in the caller's handle and
  // is used after the return. A device that can't be opened is reported as a mux error, so callers
  // have one error type to compare.
  lockdownd_error_t handshake(const std::string& udid, LockdownHandle& lockdown) {
    DeviceHandle device(udid);
    if (!device.get()) return LOCKDOWN_E_MUX_ERROR;
    return lockdownd_client_new_with_handshake(device.get(), lockdown.out(), "fake-iphone-test");
  }

  // The lockdown error is dropped and the fallback is an empty string, so callers must check the
  // content or its length. The inner call needs its namespace, since the bare name would find this
  // member.
  static std::string string_value(lockdownd_client_t client, const char* key) {
    plist_t value = nullptr;
    lockdownd_get_value(client, nullptr, key, &value);
    Plist owned(value);
    return fake_iphone::string_value(owned.get()).value_or("");
  }

  // Reads the record afresh on each call, so a new pairing shows at once. A missing record or a
  // missing HostID both end as an empty string.
  std::string host_id(const std::string& udid) const {
    return Plist::parse(fake.pair_record(udid).value_or("")).get_string("HostID").value_or("");
  }

  FakeIphone fake;
  UseFake use_fake{fake};
  int next_ = 0;
};

TEST_F(FakeLockdownd, ALockedDeviceRefusesSessionsWithPasswordProtected) {
  std::string udid = attach(TrustState::locked);
  LockdownHandle lockdown;
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_PASSWORD_PROTECTED);

  // StartSession itself, with the host's valid pairing, fails the same way.
  DeviceHandle device(udid);
  // A client made without the handshake has no session yet, which leaves StartSession to be called
  // by hand below.
  LockdownHandle plain;
  ASSERT_EQ(lockdownd_client_new(device.get(), plain.out(), "fake-iphone-test"), LOCKDOWN_E_SUCCESS);
  // Without this check, an empty HostID could make the next call fail for a reason other than the
  // lock.
  ASSERT_FALSE(host_id(udid).empty());
  EXPECT_EQ(lockdownd_start_session(plain.get(), host_id(udid).c_str(), nullptr, nullptr),
            LOCKDOWN_E_PASSWORD_PROTECTED);
  // Two attempts were refused by now, and neither may count as a started session.
  EXPECT_EQ(fake.counters().sessions_started(), 0);

  fake.set_trust(udid, TrustState::trusted);  // unlocked
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(fake.counters().sessions_started(udid), 1);
}

TEST_F(FakeLockdownd, AnUntrustedDeviceTurnsTrustedAndBackOnDemand) {
  std::string udid = attach(TrustState::untrusted);
  LockdownHandle lockdown;
  // With no pair record on the host, the handshake asks to pair, and the device answers that its
  // dialog is still open.
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
  EXPECT_FALSE(fake.pair_record(udid));

  fake.set_trust(udid, TrustState::trusted);
  // Setting the trust state is enough to create the record; no handshake has succeeded yet at this
  // point.
  EXPECT_TRUE(fake.pair_record(udid));
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_SUCCESS);

  // Trust withdrawn on the device (its user resets trust): the host's record is stale,
  // and stays so when the user taps Trust again.
  lockdown.reset();
  std::string stale = host_id(udid);
  fake.set_trust(udid, TrustState::untrusted);
  // Unlike the first attempt, a record exists now, so the error concerns its HostID and not a
  // pending dialog.
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_INVALID_HOST_ID);
  fake.set_trust(udid, TrustState::trusted);
  // The first change to trusted made a record, but this one must leave the existing record as it
  // was.
  EXPECT_EQ(host_id(udid), stale);
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_INVALID_HOST_ID);

  // Only a new Pair request pairs it again; libimobiledevice saves its record at usbmuxd.
  DeviceHandle device(udid);
  LockdownHandle plain;
  ASSERT_EQ(lockdownd_client_new(device.get(), plain.out(), "fake-iphone-test"), LOCKDOWN_E_SUCCESS);
  // Passing null for the record makes libimobiledevice generate a new one, hence the different
  // HostID below.
  EXPECT_EQ(lockdownd_pair(plain.get(), nullptr), LOCKDOWN_E_SUCCESS);
  EXPECT_NE(host_id(udid), stale);
  EXPECT_EQ(handshake(udid, lockdown), LOCKDOWN_E_SUCCESS);
}

TEST_F(FakeLockdownd, StopSessionLeavesTlsAndTheConnectionGoesOnInPlaintext) {
  std::string udid = attach(TrustState::trusted);
  DeviceHandle device(udid);
  LockdownHandle lockdown;
  ASSERT_EQ(lockdownd_client_new(device.get(), lockdown.out(), "fake-iphone-test"), LOCKDOWN_E_SUCCESS);
  // The second round runs on the same connection, so it shows that TLS can be entered again after
  // a return to plaintext.
  for (int round = 1; round <= 2; ++round) {
    char* session_id = nullptr;
    int ssl = 0;
    ASSERT_EQ(lockdownd_start_session(lockdown.get(), host_id(udid).c_str(), &session_id, &ssl), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(ssl, 1);
    // SerialNumber is prohibited outside a session, so ten characters prove that the session is in
    // force; a refusal would give a length of 0.
    EXPECT_EQ(string_value(lockdown.get(), "SerialNumber").size(), 10u) << "round " << round;
    EXPECT_EQ(lockdownd_stop_session(lockdown.get(), session_id), LOCKDOWN_E_SUCCESS);
    free(session_id);
    char* type = nullptr;
    // Needs no session, so a correct answer shows that both ends left TLS at the same point in the
    // stream.
    EXPECT_EQ(lockdownd_query_type(lockdown.get(), &type), LOCKDOWN_E_SUCCESS) << "round " << round;
    EXPECT_STREQ(type, "com.apple.mobile.lockdown");
    free(type);
  }
  EXPECT_EQ(fake.counters().sessions_started(udid), 2);
}

TEST_F(FakeLockdownd, OnlyPublicValuesAreReadableWithoutASession) {
  std::string udid = attach(TrustState::untrusted);
  DeviceHandle device(udid);
  LockdownHandle plain;
  ASSERT_EQ(lockdownd_client_new(device.get(), plain.out(), "fake-iphone-test"), LOCKDOWN_E_SUCCESS);
  struct Case {
    const char* domain;
    const char* key;
    lockdownd_error_t expected;
  };
  // The table separates a value that exists but needs a session (GET_PROHIBITED) from one that
  // doesn't exist at all (MISSING_VALUE).
  const Case cases[] = {
      {nullptr, "ProductVersion", LOCKDOWN_E_SUCCESS},
      {nullptr, "DeviceName", LOCKDOWN_E_SUCCESS},
      {nullptr, "UniqueDeviceID", LOCKDOWN_E_SUCCESS},
      {nullptr, "SerialNumber", LOCKDOWN_E_GET_PROHIBITED},
      {"com.apple.security.mac.amfi", "DeveloperModeStatus", LOCKDOWN_E_GET_PROHIBITED},
      {nullptr, "NoSuchValue", LOCKDOWN_E_MISSING_VALUE},
  };
  for (const auto& c : cases) {
    plist_t value = nullptr;
    EXPECT_EQ(lockdownd_get_value(plain.get(), c.domain, c.key, &value), c.expected) << c.key;
    plist_free(value);
  }
  lockdownd_service_descriptor_t service = nullptr;
  // Only failure is required here; the exact error is left open.
  EXPECT_NE(lockdownd_start_service(plain.get(), "com.apple.misagent", &service), LOCKDOWN_E_SUCCESS);
  lockdownd_service_descriptor_free(service);
}

TEST_F(FakeLockdownd, DeveloperModeIsReadInTheAmfiDomain) {
  struct Case {
    // Three states: true and false are reported as such, while nullopt means the device has no
    // such value and the read must fail with MISSING_VALUE.
    std::optional<bool> developer_mode;
    lockdownd_error_t expected;
    bool value;
  };
  const Case cases[] = {{true, LOCKDOWN_E_SUCCESS, true},
                        {false, LOCKDOWN_E_SUCCESS, false},
                        {std::nullopt, LOCKDOWN_E_MISSING_VALUE, false}};
  for (const auto& c : cases) {
    DeviceConfig config;
    // The devices of earlier rounds stay attached, so each round needs its own identifier.
    config.udid = "00008110-00000000000DE" + std::to_string(next_++);
    config.developer_mode = c.developer_mode;
    fake.attach(config);
    LockdownHandle lockdown;
    ASSERT_EQ(handshake(config.udid, lockdown), LOCKDOWN_E_SUCCESS);
    plist_t value = nullptr;
    EXPECT_EQ(lockdownd_get_value(lockdown.get(), "com.apple.security.mac.amfi", "DeveloperModeStatus", &value),
              c.expected);
    if (c.expected == LOCKDOWN_E_SUCCESS) {
      ASSERT_TRUE(value);
      // The node type is checked first because a number or a string would not be a valid answer,
      // and the getter below reads only booleans.
      ASSERT_EQ(plist_get_node_type(value), PLIST_BOOLEAN);
      uint8_t flag = 0;
      plist_get_bool_val(value, &flag);
      EXPECT_EQ(flag != 0, c.value);
    }
    plist_free(value);
  }
}

}  // namespace
