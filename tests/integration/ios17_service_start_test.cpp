// Starting CoreDeviceProxy through a lockdown session of the fake iPhone, with TLS from the
// pair record, and running the tunnel handshake and packets over it. The service itself
// is a stand-in written here: it answers the handshake and echoes packets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_iphone/fake_iphone.h"
#include "velorin/ios/tunnel/cdtunnel.h"
#include "velorin/ios/tunnel/core_device_proxy.h"

using namespace velorin::ios;
using namespace std::chrono_literals;

namespace {

// Runs the client's service start against an in-process fake phone, once with a scripted peer and
// then through three failures. The fixture attaches the phone and publishes the fake's socket
// address in the environment, because the client calls take only a device id and a deadline. Each
// test registers its proxy handler before starting the service; the first then does the handshake
// and sends packets on the same stream.
constexpr const char* udid = "00008110-00C0FFEE0000AA01";

class Ios17ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_iphone::DeviceConfig phone;
    phone.udid = udid;
    phone.product_version = "17.4";
    fake.attach(phone);
    setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
  }
  void TearDown() override { unsetenv("USBMUXD_SOCKET_ADDRESS"); }

  void serve_proxy(std::function<void(fake_iphone::ByteStream&)> handler) {
    fake_iphone::ServiceDefinition proxy;
    proxy.name = core_device_proxy_service;
    proxy.tls = fake_iphone::ServiceTls::full;
    // The handler is captured by copy because it runs after this function has returned.
    proxy.handler = [handler](fake_iphone::ServiceContext& context) { handler(context.stream()); };
    fake.register_service(proxy);
  }

  // GoogleTest builds a new fixture for each test, so service counts and faults don't carry over.
  fake_iphone::FakeIphone fake;
};

TEST_F(Ios17ServiceStart, TunnelHandshakeAndPacketsRunOverTheTlsServiceConnection) {
  serve_proxy([](fake_iphone::ByteStream& s) {
    char header[10];
    if (!s.read_exact(header, sizeof header)) return;
    // The body length is big-endian in bytes 8 and 9: 0x01 0x90 gives 400. Without the unsigned
    // casts, a byte of 0x80 or more could sign-extend and spoil the sum.
    std::string body((static_cast<unsigned char>(header[8]) << 8) | static_cast<unsigned char>(header[9]), '\0');
    if (!s.read_exact(body.data(), body.size())) return;
    const std::string answer =
        R"({"clientParameters":{"address":"fd00::2","mtu":1280},"serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";
    std::string framed = "CDTunnel";
    // High byte first, as in the request: the 134-byte answer is framed as 0x00 0x86.
    framed += static_cast<char>(answer.size() >> 8);
    framed += static_cast<char>(answer.size() & 0xff);
    framed += answer;
    s.write_all(framed.data(), framed.size());
    char packet[40 + 8];
    while (s.read_exact(packet, sizeof packet)) s.write_all(packet, sizeof packet);  // echo
  });

  std::shared_ptr<ByteStream> stream = start_core_device_proxy(udid, deadline_in(5s));
  const TunnelParameters p = exchange_tunnel_handshake(*stream, 16000, deadline_in(5s));
  EXPECT_EQ(p.client_address, "fd00::2");
  EXPECT_EQ(p.rsd_port, 58783);

  TunnelLink link(stream);
  Bytes packet(48, 0x11);
  packet[0] = 0x60;
  // Bytes 4 and 5 hold the IPv6 payload length; left at the 0x11 fill they would claim 4369 bytes
  // instead of 8.
  packet[4] = 0;
  packet[5] = 8;  // 8 bytes after the 40-byte header
  link.send_packet(packet);
  EXPECT_EQ(link.receive_packet(deadline_in(5s)), packet);
  EXPECT_EQ(fake.counters().services_started(core_device_proxy_service, udid), 1);
}

TEST_F(Ios17ServiceStart, RefusalsAndLockedDevicesAreErrorsWithTheirReason) {
  serve_proxy([](fake_iphone::ByteStream&) {});
  fake_iphone::Faults faults;
  faults.refused_services[core_device_proxy_service] = "InvalidService";
  fake.set_faults(udid, faults);
  try {
    start_core_device_proxy(udid, deadline_in(5s));
    ADD_FAILURE() << "started a refused service";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("InvalidService"), std::string::npos) << e.what();
  }

  // Clears the refusal first, so that the next error can only come from the lock.
  fake.set_faults(udid, {});
  fake.set_trust(udid, fake_iphone::TrustState::locked);
  try {
    start_core_device_proxy(udid, deadline_in(5s));
    ADD_FAILURE() << "started on a locked device";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("PasswordProtected"), std::string::npos) << e.what();
  }

  try {
    start_core_device_proxy("00008110-NOT-ATTACHED", deadline_in(5s));
    ADD_FAILURE() << "started on a missing device";
  } catch (const DeviceError& e) {
    // The search is case-sensitive, so the NOT in the device id can't satisfy it.
    EXPECT_NE(std::string(e.what()).find("not"), std::string::npos) << e.what();
  }
}

}  // namespace
