// The iOS 17 tunnel service as a fake device offers it: started through lockdownd by
// libimobiledevice (a third-party client) over its TLS service connection, its settings
// read from the device's configuration.

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/ios17/tcp_packet.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::ios17::core_device_proxy_service;
using fake_iphone::ios17::Ios17Support;
using fake_iphone::ios17::tunnel_settings_from_json;
using namespace fake_iphone_test;
using namespace std::chrono_literals;

// Without a core_device_proxy object the defaults apply, and unrelated keys such as "other" are
// ignored. Inside the object the checks are strict, as the list of bad settings shows.
TEST(FakeIphoneIos17Settings, ReadsTheTunnelSettingsOfADevice) {
  auto defaults = tunnel_settings_from_json(nlohmann::json::object());
  EXPECT_TRUE(defaults.developer_image_mounted);
  EXPECT_FALSE(defaults.refuse_location_channel);
  EXPECT_EQ(defaults.dvt_max_fragment_body, 0u);
  auto set = tunnel_settings_from_json(nlohmann::json::parse(
      R"({"other": 1, "core_device_proxy": {"developer_image_mounted": false, "refuse_location_channel": true,
          "dvt_max_fragment_body": 64}})"));
  EXPECT_FALSE(set.developer_image_mounted);
  EXPECT_TRUE(set.refuse_location_channel);
  EXPECT_EQ(set.dvt_max_fragment_body, 64u);
  EXPECT_EQ(tunnel_settings_from_json({{"core_device_proxy", {{"dvt_max_fragment_body", 128}}}}).dvt_max_fragment_body,
            128u);

  // Covers a wrong container, a number and a string in place of booleans, a negative and a
  // fractional size, and an unknown key. 0 does not pass for false, and a misspelt key is reported
  // instead of leaving a default in force.
  for (const char* bad : {R"({"core_device_proxy": []})", R"({"core_device_proxy": {"developer_image_mounted": 0}})",
                          R"({"core_device_proxy": {"refuse_location_channel": "yes"}})",
                          R"({"core_device_proxy": {"dvt_max_fragment_body": -1}})",
                          R"({"core_device_proxy": {"dvt_max_fragment_body": 1.5}})",
                          R"({"core_device_proxy": {"mounted": true}})"}) {
    EXPECT_THROW(tunnel_settings_from_json(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
  }
}

// Sets up a fake with iOS 17 support and the helpers to use it as a real client would: attach() a
// device, start() the service through lockdownd, connect() to the returned port with TLS, then
// send() and receive() raw bytes.
class FakeIos17Service : public testing::Test {
 protected:
  // libimobiledevice says goodbye to TLS connections with a write, also into one the
  // device already closed: that must not end this test program.
  FakeIos17Service() { signal(SIGPIPE, SIG_IGN); }

  // Each call makes a new device: the udid ends in 300, 301 and so on, which keeps the counters of
  // one device apart from those of another in the same test.
  std::string attach(const std::string& version, nlohmann::json settings = nlohmann::json::object()) {
    DeviceConfig config;
    config.udid = "00008110-0000000000000" + std::to_string(300 + next_++);
    config.product_version = version;
    config.service_settings = std::move(settings);
    fake.attach(config);
    return config.udid;
  }

  // Starts the tunnel service through lockdownd.
  lockdownd_error_t start(const std::string& udid, uint16_t* port, bool* ssl) {
    DeviceHandle device(udid);
    LockdownHandle lockdown;
    lockdownd_error_t error = lockdownd_client_new_with_handshake(device.get(), lockdown.out(), "fake-iphone-test");
    if (error != LOCKDOWN_E_SUCCESS) return error;
    // Null until the call succeeds, so the free below never gets an uninitialised pointer.
    lockdownd_service_descriptor_t descriptor = nullptr;
    error = lockdownd_start_service(lockdown.get(), core_device_proxy_service, &descriptor);
    if (error == LOCKDOWN_E_SUCCESS) {
      *port = descriptor->port;
      *ssl = descriptor->ssl_enabled != 0;
    }
    lockdownd_service_descriptor_free(descriptor);
    return error;
  }

  // The service connection with TLS, as libimobiledevice makes it.
  service_client_t connect(const std::string& udid, uint16_t port) {
    DeviceHandle device(udid);
    // Must come from the C heap, since libimobiledevice releases it with free(). calloc also
    // leaves the fields not set here null, so the release finds no stray pointers in them.
    auto descriptor = static_cast<lockdownd_service_descriptor_t>(calloc(1, sizeof(struct lockdownd_service_descriptor)));
    descriptor->port = port;
    descriptor->ssl_enabled = 1;
    service_client_t client = nullptr;
    // A failure is recorded, and the client returned is then null, so callers assert on it. They
    // also own the client and release it with service_client_free().
    EXPECT_EQ(service_client_new(device.get(), descriptor, &client), SERVICE_E_SUCCESS);
    lockdownd_service_descriptor_free(descriptor);
    return client;
  }

  static bool send(service_client_t client, const std::vector<uint8_t>& bytes) {
    uint32_t sent = 0;
    return service_send(client, reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                        &sent) == SERVICE_E_SUCCESS &&
           sent == bytes.size();
  }

  // Fills the whole vector, whose size says how much is expected. One read may bring less, hence
  // the loop; an error, an empty read or five seconds without data gives false.
  static bool receive(service_client_t client, std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      uint32_t received = 0;
      if (service_receive_with_timeout(client, reinterpret_cast<char*>(bytes.data() + done),
                                       static_cast<uint32_t>(bytes.size() - done), &received, 5000) != SERVICE_E_SUCCESS ||
          received == 0) {
        return false;
      }
      done += received;
    }
    return true;
  }

  // The CDTunnel framing is eight bytes of magic, a two-byte big-endian length and a JSON body.
  // This body has 44 bytes, so the length is 00 2c; the fixed zero holds for bodies under 256
  // bytes.
  static std::vector<uint8_t> handshake_request() {
    std::string body = R"({"type":"clientHandshakeRequest","mtu":1280})";
    std::vector<uint8_t> request = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l'};
    request.push_back(0);
    request.push_back(static_cast<uint8_t>(body.size()));
    request.insert(request.end(), body.begin(), body.end());
    return request;
  }

  FakeIphone fake;
  // Built on the fake above it and destroyed before it, so the order of these members matters.
  Ios17Support ios17{fake};
  UseFake use_fake{fake};
  int next_ = 0;
};

TEST_F(FakeIos17Service, OffersTheTunnelOverTlsFromIos17_4On) {
  uint16_t port = 0;
  bool ssl = false;
  // CoreDeviceProxy came with iOS 17.4: older phones, 17.0 to 17.3.1 among them, have none.
  for (const char* version : {"16.7.2", "17.0", "17.3.1"}) {
    EXPECT_EQ(start(attach(version), &port, &ssl), LOCKDOWN_E_INVALID_SERVICE) << version;
  }
  for (const char* version : {"17.4", "26.1", "27.0"}) {
    EXPECT_EQ(start(attach(version), &port, &ssl), LOCKDOWN_E_SUCCESS) << version;
  }
  std::string ios17_device = attach("17.5");
  ASSERT_EQ(start(ios17_device, &port, &ssl), LOCKDOWN_E_SUCCESS);
  EXPECT_TRUE(ssl);

  service_client_t client = connect(ios17_device, port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(send(client, handshake_request()));
  // Eight bytes of magic and two of length; the JSON body is read separately once its size is
  // known.
  std::vector<uint8_t> header(10);
  ASSERT_TRUE(receive(client, header));
  EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "CDTunnel");
  std::vector<uint8_t> body((header[8] << 8) | header[9]);
  ASSERT_TRUE(receive(client, body));
  auto response = nlohmann::json::parse(body.begin(), body.end());
  EXPECT_EQ(response["type"], "serverHandshakeResponse");

  // The device answers a connection attempt while it is waiting for more from the
  // host: the service stream carries both directions at once.
  auto device = fake_iphone::ios17::Ipv6Address::parse(response["serverAddress"].get<std::string>());
  auto host = fake_iphone::ios17::Ipv6Address::parse(response["clientParameters"]["address"].get<std::string>());
  ASSERT_TRUE(device && host);
  fake_iphone::ios17::TcpSegment syn;
  syn.source = *host;
  syn.destination = *device;
  syn.source_port = 50000;
  syn.destination_port = response["serverRSDPort"].get<uint16_t>();
  syn.seq = 1;
  syn.flags = fake_iphone::ios17::tcp_flag::syn;
  syn.window = 65535;
  // A bare SYN, sent as a complete IPv6 packet through the TLS stream. The addresses and the
  // discovery port come from the handshake response, and the device has to answer without any
  // further input.
  ASSERT_TRUE(send(client, fake_iphone::ios17::build_tcp_packet(syn)));
  std::vector<uint8_t> packet(40);
  ASSERT_TRUE(receive(client, packet));
  // An IPv6 header has 40 bytes, and bytes 4 and 5 give the length of what follows. With 24 there,
  // the packet is 64 bytes long and 24 remain to be read.
  packet.resize(40 + ((packet[4] << 8) | packet[5]));
  std::vector<uint8_t> rest(packet.size() - 40);
  ASSERT_TRUE(receive(client, rest));
  std::copy(rest.begin(), rest.end(), packet.begin() + 40);
  auto syn_ack = fake_iphone::ios17::parse_tcp_packet(packet);
  ASSERT_TRUE(syn_ack);
  EXPECT_EQ(syn_ack->flags, fake_iphone::ios17::tcp_flag::syn | fake_iphone::ios17::tcp_flag::ack);
  // A SYN uses up one sequence number, so the answer to sequence 1 acknowledges 2.
  EXPECT_EQ(syn_ack->ack, 2u);
  service_client_free(client);

  // Freeing the client closes the connection, but the device notices on its own thread, hence the
  // wait instead of an immediate check.
  EXPECT_TRUE(ios17.device(ios17_device).wait_for([](const auto& c) { return c.tunnels_open == 0; }, 5s));
  auto counters = ios17.device(ios17_device).counters();
  EXPECT_EQ(counters.tunnels_opened, 1u);
  EXPECT_EQ(fake.counters().services_started(core_device_proxy_service, ios17_device), 1);
}

// The service still starts, because the settings are checked only when a connection is served. The
// device then closes it without a handshake, counts it under bad_settings and names the offending
// key in last_error.
TEST_F(FakeIos17Service, BadSettingsEndTheConnectionWithAReason) {
  std::string udid = attach("17.5", {{"core_device_proxy", {{"refuse_location_channel", "yes"}}}});
  uint16_t port = 0;
  bool ssl = false;
  ASSERT_EQ(start(udid, &port, &ssl), LOCKDOWN_E_SUCCESS);
  service_client_t client = connect(udid, port);
  ASSERT_TRUE(client);
  // The result is ignored: whether the write succeeds depends on how quickly the device hangs up.
  send(client, handshake_request());  // the device hangs up without reading it
  std::vector<uint8_t> header(10);
  EXPECT_FALSE(receive(client, header));
  service_client_free(client);
  auto counters = ios17.device(udid).counters();
  EXPECT_EQ(counters.bad_settings, 1u);
  EXPECT_EQ(counters.tunnels_opened, 0u);
  EXPECT_NE(counters.last_error.find("refuse_location_channel"), std::string::npos) << counters.last_error;
}

}  // namespace
