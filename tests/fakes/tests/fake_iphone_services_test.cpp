// The fake's device services: location sets with injected faults, detaching in the
// middle of a connection, refused services, misagent, and a service added through
// the registration interface (with TLS).

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <libimobiledevice/misagent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using fake_iphone::ConnectionType;
using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::Faults;
using fake_iphone::TrustState;
using namespace fake_iphone_test;

// Starts services on fake devices and talks to them, over raw sockets for location sets and
// through libimobiledevice for the others. A service is requested through a lockdown session,
// which yields a port, and the connection is then made to that port. Faults are set for one device
// by its identifier before the service is started. Effects are read back from the fake's journal,
// counters and device configuration, with kWait bounding the waits for sets and closed
// connections.
constexpr auto kWait = std::chrono::seconds(5);
const char kSimulateLocation[] = "com.apple.dt.simulatelocation";

class FakeServices : public testing::Test {
 protected:
  std::string attach(const std::string& version = "16.7.2") {
    DeviceConfig config;
    config.udid = "00008110-0000000000000" + std::to_string(200 + next_++);
    config.product_version = version;
    fake.attach(config);
    return config.udid;
  }

  // Starts `service` through lockdownd; the port, or the lockdown error.
  lockdownd_error_t start_service(const std::string& udid, const char* service, uint16_t* port, bool* ssl = nullptr) {
    // Both handles end with this call, so the session is gone by the time the caller connects to
    // the port.
    DeviceHandle device(udid);
    LockdownHandle lockdown;
    lockdownd_error_t error = lockdownd_client_new_with_handshake(device.get(), lockdown.out(), "fake-iphone-test");
    if (error != LOCKDOWN_E_SUCCESS) return error;
    lockdownd_service_descriptor_t descriptor = nullptr;
    error = lockdownd_start_service(lockdown.get(), service, &descriptor);
    // The outputs are written only on success; after an error the caller's port and ssl keep the
    // values they had.
    if (error == LOCKDOWN_E_SUCCESS) {
      *port = descriptor->port;
      if (ssl) *ssl = descriptor->ssl_enabled != 0;
    }
    lockdownd_service_descriptor_free(descriptor);
    return error;
  }

  // A raw connection to a freshly started simulate-location service.
  int location_connection(const std::string& udid) {
    uint16_t port = 0;
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // and execution goes on. Callers therefore check that the descriptor is not negative.
    EXPECT_EQ(start_service(udid, kSimulateLocation, &port), LOCKDOWN_E_SUCCESS);
    return connect_to_port(udid, port);
  }

  // The developer image counts as mounted from the start, so the location tests need no mounting
  // step of their own.
  FakeIphone fake{{.developer_image_mounted = true}};
  UseFake use_fake{fake};
  int next_ = 0;
};

TEST_F(FakeServices, DropsTheConnectionAfterTheGivenNumberOfSets) {
  std::string udid = attach();
  Faults faults;
  // With a limit of 2, the sets "1" and "2" are taken and then the connection closes.
  faults.drop_after_sets = 2;
  fake.set_faults(udid, faults);

  int first = location_connection(udid);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_bytes(first, set_command("1", "1")));
  ASSERT_TRUE(send_bytes(first, set_command("2", "2")));
  EXPECT_TRUE(closed_by_peer(first, kWait));
  close(first);
  // Both sets must reach the journal, including the one that triggered the drop.
  ASSERT_TRUE(fake.journal().wait_for_count(2, kWait));

  // The fault was for one drop: a new connection carries on.
  int second = location_connection(udid);
  ASSERT_GE(second, 0);
  // Three sets exceed the limit of 2, so a fault that was still active would cut this connection
  // before the fifth event.
  for (const char* value : {"3", "4", "5"}) ASSERT_TRUE(send_bytes(second, set_command(value, value)));
  ASSERT_TRUE(fake.journal().wait_for_count(5, kWait));
  close(second);
  auto events = fake.journal().events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Index 0 must hold latitude 1 and index 4 latitude 5, which shows that nothing was lost,
    // repeated or reordered across the two connections.
    EXPECT_EQ(events[i].latitude, static_cast<double>(i + 1));
  }
  EXPECT_EQ(fake.counters().services_started(kSimulateLocation, udid), 2);
}

TEST_F(FakeServices, EachSetTakesTheConfiguredTime) {
  std::string udid = attach();
  Faults faults;
  faults.set_delay = std::chrono::milliseconds(300);
  fake.set_faults(udid, faults);
  int fd = location_connection(udid);
  ASSERT_GE(fd, 0);

  // Taken before the bytes are sent, so the measured span covers the whole delay.
  auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(send_bytes(fd, set_command("48.8566", "2.3522")));
  ASSERT_TRUE(fake.journal().wait_for_count(1, kWait));
  // Only a lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(fake.journal().events()[0].time - sent, std::chrono::milliseconds(300));
  close(fd);
}

TEST_F(FakeServices, DetachingEndsTheDevicesConnections) {
  std::string udid = attach();
  int service = location_connection(udid);
  ASSERT_GE(service, 0);
  // 62078 is lockdownd's fixed port, so this connection needs no service to be started first.
  int lockdown = connect_to_port(udid, 62078);
  ASSERT_GE(lockdown, 0);

  fake.detach(udid);
  EXPECT_TRUE(closed_by_peer(service, kWait));
  EXPECT_TRUE(closed_by_peer(lockdown, kWait));
  close(service);
  close(lockdown);
  // Detaching must also keep new connections out, not just end the open ones.
  EXPECT_LT(connect_to_port(udid, 62078), 0);
}

TEST_F(FakeServices, StartServiceFailsAsRealDevicesDo) {
  std::string refusing = attach();
  Faults faults;
  // The value is the error name that lockdownd sends, which libimobiledevice turns into
  // LOCKDOWN_E_SERVICE_PROHIBITED.
  faults.refused_services["com.apple.misagent"] = "ServiceProhibited";
  fake.set_faults(refusing, faults);
  std::string ios17 = attach("17.4");
  struct Case {
    std::string udid;
    const char* service;
    lockdownd_error_t expected;
  };
  // The fault touches one service on one device: an unknown name on the same device is still
  // invalid, and misagent starts on the other device. Simulate-location is invalid on 17.4
  // although the image is mounted.
  const Case cases[] = {
      {refusing, "com.apple.misagent", LOCKDOWN_E_SERVICE_PROHIBITED},
      {refusing, "com.example.unknown", LOCKDOWN_E_INVALID_SERVICE},
      {ios17, kSimulateLocation, LOCKDOWN_E_INVALID_SERVICE},
      {ios17, "com.apple.misagent", LOCKDOWN_E_SUCCESS},
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    EXPECT_EQ(start_service(c.udid, c.service, &port), c.expected) << c.udid << " " << c.service;
  }
}

TEST_F(FakeServices, MisagentInstallsListsAndRemovesProfiles) {
  std::string udid = attach();
  fake_iphone::ProvisioningProfileFields fields;
  fields.name = "Companion";
  fields.uuid = "5d1a3b7c-2e4f-4a6b-9c8d-7e6f5a4b3c2d";
  std::string profile = fake_iphone::make_provisioning_profile(fields);

  DeviceHandle device(udid);
  misagent_client_t client = nullptr;
  ASSERT_EQ(misagent_client_start_service(device.get(), &client, "fake-iphone-test"), MISAGENT_E_SUCCESS);
  plist_t data = plist_new_data(profile.data(), profile.size());
  EXPECT_EQ(misagent_install(client, data), MISAGENT_E_SUCCESS);
  plist_free(data);
  plist_t profiles = nullptr;
  ASSERT_EQ(misagent_copy_all(client, &profiles), MISAGENT_E_SUCCESS);
  ASSERT_EQ(plist_array_get_size(profiles), 1u);
  // The profile must come back byte for byte as it was installed.
  EXPECT_EQ(fake_iphone::data_value(plist_array_get_item(profiles, 0)).value_or(""), profile);
  plist_free(profiles);
  // Asking the fake for the configuration again shows the device's present state, so installing
  // and removing are visible there.
  EXPECT_EQ(fake.config(udid).provisioning_profiles.size(), 1u);

  EXPECT_EQ(misagent_remove(client, fields.uuid.c_str()), MISAGENT_E_SUCCESS);
  // The first removal took the profile away, so the same identifier must now be an error.
  EXPECT_NE(misagent_remove(client, fields.uuid.c_str()), MISAGENT_E_SUCCESS);
  misagent_client_free(client);
  EXPECT_TRUE(fake.config(udid).provisioning_profiles.empty());
}

TEST_F(FakeServices, ARegisteredServiceIsStartedAndServedOverTls) {
  // The handler captures these locals by reference, so the fake has to be stopped before they are
  // read and go out of scope.
  std::atomic<int> served{0};
  std::string seen_version;
  fake_iphone::ServiceDefinition echo;
  echo.name = "com.example.echo";
  echo.tls = fake_iphone::ServiceTls::full;
  // Major version 16 from "16.7.2" fails this test and 17 from "17.4" passes, which decides the
  // two starts below.
  echo.available = [](const DeviceConfig& config) { return fake_iphone::ios_major_version(config) >= 17; };
  echo.handler = [&](fake_iphone::ServiceContext& context) {
    seen_version = context.device().product_version;
    char buffer[4];
    // Echoes blocks of four bytes, the length of "ping", until a read fails once the client has
    // gone.
    while (context.stream().read_exact(buffer, sizeof buffer)) {
      if (!context.stream().write_all(buffer, sizeof buffer)) break;
    }
    ++served;
  };
  fake.register_service(echo);
  std::string ios16 = attach("16.7.2");
  std::string ios17 = attach("17.4");

  uint16_t port = 0;
  EXPECT_EQ(start_service(ios16, "com.example.echo", &port), LOCKDOWN_E_INVALID_SERVICE);
  bool ssl = false;
  ASSERT_EQ(start_service(ios17, "com.example.echo", &port, &ssl), LOCKDOWN_E_SUCCESS);
  EXPECT_TRUE(ssl);

  DeviceHandle device(ios17);
  // The helper hands back only the port, so the descriptor is rebuilt by hand. It is zeroed to
  // leave its other fields null, and comes from calloc because the library's free function
  // releases it.
  lockdownd_service_descriptor_t descriptor = static_cast<lockdownd_service_descriptor_t>(
      calloc(1, sizeof(struct lockdownd_service_descriptor)));
  descriptor->port = port;
  // Tells service_client_new to start TLS on the connection before any data is sent.
  descriptor->ssl_enabled = 1;
  service_client_t client = nullptr;
  ASSERT_EQ(service_client_new(device.get(), descriptor, &client), SERVICE_E_SUCCESS);
  lockdownd_service_descriptor_free(descriptor);
  uint32_t sent = 0;
  ASSERT_EQ(service_send(client, "ping", 4, &sent), SERVICE_E_SUCCESS);
  // The fifth byte stays zero and ends the string for the comparison below.
  char reply[5] = {};
  uint32_t received = 0;
  EXPECT_EQ(service_receive_with_timeout(client, reply, 4, &received, 5000), SERVICE_E_SUCCESS);
  EXPECT_STREQ(reply, "ping");
  service_client_free(client);

  // The service port served its one connection.
  EXPECT_LT(connect_to_port(ios17, port), 0);
  // Stopping comes first so that the handler has finished before its results are read.
  fake.stop();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(seen_version, "17.4");
  // The service was requested twice, but the refused request on the 16.7.2 device is not counted
  // as a start.
  EXPECT_EQ(fake.counters().services_started("com.example.echo"), 1);
}

}  // namespace
