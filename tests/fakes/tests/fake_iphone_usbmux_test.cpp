// The fake usbmuxd: device list, listeners, Connect, pair records, both protocol
// versions, network attachments and a clean stop.

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace {

using fake_iphone::ConnectionType;
using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::FakeIphoneOptions;
using fake_iphone::Plist;
using fake_iphone::TrustState;
using namespace fake_iphone_test;

// Kept in host byte order; requests convert it where they are built.
constexpr uint16_t kLockdownPort = 62078;

// Everything but the UDID and the connection type stays at the defaults of DeviceConfig, under
// which the device is already paired.
DeviceConfig device(const std::string& udid, ConnectionType connection = ConnectionType::usb) {
  DeviceConfig config;
  config.udid = udid;
  config.connection = connection;
  return config;
}

// The plist answer to a request on a fresh connection.
Plist ask(const FakeIphone& fake, const Plist& request) {
  int fd = connect_unix(fake.socket_path());
  EXPECT_GE(fd, 0);
  // The reply must carry the same tag, 7, and message type 8, which marks a plist payload.
  EXPECT_TRUE(send_plist_frame(fd, 7, request));
  auto frame = read_frame(fd);
  // Closed before the reply is looked at, so the early return does not leak the descriptor.
  close(fd);
  if (!frame) return {};
  EXPECT_EQ(frame->tag, 7u);
  EXPECT_EQ(frame->message, 8u);
  return frame->plist();
}

uint64_t result_number(const Plist& reply) {
  EXPECT_EQ(reply.get_string("MessageType").value_or(""), "Result");
  // 999 stands in for a missing number, so that a reply without one cannot pass for 0, which means
  // success.
  return reply.get_uint("Number").value_or(999);
}

// Connects to the device's lockdownd over a usbmuxd connection and asks its type: the
// answer, or empty when Connect failed.
std::string lockdown_type_through_connect(int fd, uint64_t device_id) {
  Plist connect = mux_request("Connect");
  connect.set_uint("DeviceID", device_id);
  // The protocol wants the port in network byte order inside a plist integer. On a little-endian
  // host 62078 (0xF27E) is sent as 32498 (0x7EF2).
  connect.set_uint("PortNumber", htons(kLockdownPort));
  if (!send_plist_frame(fd, 4, connect)) return {};
  auto connected = read_frame(fd);
  // After a result of 0 the descriptor no longer speaks usbmuxd frames: whatever follows goes to
  // the device's service, so the query below uses lockdownd's framing. After any other result the
  // function gives up with an empty string.
  if (!connected || result_number(connected->plist()) != 0) return {};
  Plist query = Plist::dict();
  query.set_string("Request", "QueryType");
  if (!send_lockdown(fd, query)) return {};
  return read_lockdown(fd).get_string("Type").value_or("");
}

TEST(FakeUsbmuxd, ListenersHearOfAttachesPairingsAndDetaches) {
  FakeIphone fake;
  // Attached before anyone listens, so the listener must be told of it right after the answer to
  // its Listen.
  uint32_t first = fake.attach(device("00008110-00000000000000A1"));
  int fd = connect_unix(fake.socket_path());
  ASSERT_TRUE(send_plist_frame(fd, 1, mux_request("Listen")));
  // The result comes before any event, which is why the frames are read in this strict order.
  auto answer = read_frame(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(result_number(answer->plist()), 0u);
  auto present = read_frame(fd);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->plist().get_string("MessageType").value_or(""), "Attached");
  EXPECT_EQ(present->plist().get_uint("DeviceID").value_or(0), first);

  DeviceConfig untrusted = device("00008110-00000000000000A2");
  untrusted.trust = TrustState::untrusted;
  uint32_t second = fake.attach(untrusted);
  auto attached = read_frame(fd);
  ASSERT_TRUE(attached);
  Plist record = attached->plist();
  EXPECT_EQ(record.get_string("MessageType").value_or(""), "Attached");
  EXPECT_EQ(record.get_uint("DeviceID").value_or(0), second);
  // Copied so that properties has a tree of its own, apart from the one that belongs to record.
  Plist properties(plist_copy(record.item("Properties")));
  EXPECT_EQ(properties.get_string("SerialNumber").value_or(""), "00008110-00000000000000A2");
  EXPECT_EQ(properties.get_string("ConnectionType").value_or(""), "USB");
  EXPECT_EQ(properties.get_uint("ProductID").value_or(0), 0x12a8u);

  // Moving from untrusted to trusted is what sends the Paired event; the device keeps the ID it
  // was attached with.
  fake.set_trust(untrusted.udid, TrustState::trusted);
  auto paired = read_frame(fd);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->plist().get_string("MessageType").value_or(""), "Paired");
  EXPECT_EQ(paired->plist().get_uint("DeviceID").value_or(0), second);

  EXPECT_TRUE(fake.detach(untrusted.udid));
  auto detached = read_frame(fd);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->plist().get_string("MessageType").value_or(""), "Detached");
  EXPECT_EQ(detached->plist().get_uint("DeviceID").value_or(0), second);
  // The device is already gone, so a second detach finds nothing and says so.
  EXPECT_FALSE(fake.detach(untrusted.udid));
  close(fd);
}

TEST(FakeUsbmuxd, SpeaksTheBinaryProtocol) {
  FakeIphone fake;
  uint32_t id = fake.attach(device("00008110-00000000000000B1"));
  // Attached before the Listen below, so an announcement of it would have to show up among the
  // listener's frames.
  fake.attach(device("00008110-00000000000000B2", ConnectionType::network));

  int listener = connect_unix(fake.socket_path());
  // Version 0 selects the binary protocol, where message 3 is Listen and has no payload. The
  // answer is message 1 with the same tag, its result in the first four bytes.
  ASSERT_TRUE(send_frame(listener, 0, 3, 5, ""));
  auto answer = read_frame(listener);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, 1u);
  EXPECT_EQ(answer->tag, 5u);
  EXPECT_EQ(read_le32(answer->payload, 0), 0u);
  auto added = read_frame(listener);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->message, 4u);
  ASSERT_EQ(added->payload.size(), 268u);  // struct usbmuxd_device_record
  EXPECT_EQ(read_le32(added->payload, 0), id);
  // The serial number follows a 4-byte device ID and a 2-byte product ID, hence offset 6. It ends
  // at a NUL, where the string built from c_str() stops.
  EXPECT_EQ(std::string(added->payload.c_str() + 6), "00008110-00000000000000B1");
  // The binary protocol cannot describe a network device: it is not announced.
  EXPECT_FALSE(read_frame(listener, std::chrono::milliseconds(200)));
  close(listener);

  int fd = connect_unix(fake.socket_path());
  // The payload is 8 bytes: the ID in little-endian order, the port with its high byte first
  // (0xF2, 0x7E), and two bytes of padding.
  std::string connect = le32(id) + std::string{static_cast<char>(kLockdownPort >> 8),
                                               static_cast<char>(kLockdownPort & 0xff)} + std::string(2, '\0');
  ASSERT_TRUE(send_frame(fd, 0, 2, 6, connect));
  auto connected = read_frame(fd);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message, 1u);
  EXPECT_EQ(read_le32(connected->payload, 0), 0u);
  // The binary Connect also turns the descriptor into a channel to the service, so lockdownd is
  // asked directly on it.
  Plist query = Plist::dict();
  query.set_string("Request", "QueryType");
  ASSERT_TRUE(send_lockdown(fd, query));
  EXPECT_EQ(read_lockdown(fd).get_string("Type").value_or(""), "com.apple.mobile.lockdown");
  close(fd);
}

TEST(FakeUsbmuxd, ConnectAnswersLikeUsbmuxdWhenThereIsNothingToReach) {
  FakeIphone fake;
  uint32_t id = fake.attach(device("00008110-00000000000000C1"));
  // One refused Connect: what to ask for and the result number expected.
  struct Case {
    uint32_t device_id;
    uint16_t port;
    uint64_t number;
  };
  const Case cases[] = {
      {id + 100, kLockdownPort, 2},  // no such device
      {id, 1234, 3},                 // no service on that port
  };
  // Shared by both cases on purpose: a refusal must leave the connection in command mode, or the
  // second request would get no answer.
  int fd = connect_unix(fake.socket_path());
  for (const auto& c : cases) {
    Plist request = mux_request("Connect");
    request.set_uint("DeviceID", c.device_id);
    request.set_uint("PortNumber", htons(c.port));
    ASSERT_TRUE(send_plist_frame(fd, 9, request));
    auto answer = read_frame(fd);
    ASSERT_TRUE(answer);
    // The port is printed on failure to tell the two cases apart.
    EXPECT_EQ(result_number(answer->plist()), c.number) << c.port;
  }
  // The connection still takes commands after a refused Connect.
  ASSERT_TRUE(send_plist_frame(fd, 10, mux_request("ListDevices")));
  auto list = read_frame(fd);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->plist().item("DeviceList"));
  close(fd);
}

TEST(FakeUsbmuxd, KeepsPairRecordsAndTheBuid) {
  FakeIphone fake;
  DeviceConfig untrusted = device("00008110-00000000000000D1");
  untrusted.trust = TrustState::untrusted;
  fake.attach(untrusted);
  fake.attach(device("00008110-00000000000000D2"));

  Plist read = mux_request("ReadPairRecord");
  read.set_string("PairRecordID", untrusted.udid);
  // An untrusted device has no record yet, and result 2 reports that.
  EXPECT_EQ(result_number(ask(fake, read)), 2u);

  Plist trusted_read = mux_request("ReadPairRecord");
  trusted_read.set_string("PairRecordID", "00008110-00000000000000D2");
  // The record travels as data inside the reply and is a serialised property list itself, so it is
  // parsed a second time.
  Plist stored = Plist::parse(ask(fake, trusted_read).get_data("PairRecordData").value_or(""));
  for (const char* key : {"DeviceCertificate", "EscrowBag", "HostCertificate", "HostPrivateKey", "RootCertificate",
                          "RootPrivateKey"}) {
    EXPECT_TRUE(stored.get_data(key)) << key;
  }
  EXPECT_TRUE(stored.get_string("HostID"));
  // The record names the host's own BUID, the same one that ReadBUID gives at the end of the test.
  EXPECT_EQ(stored.get_string("SystemBUID").value_or(""), fake.system_buid());
  EXPECT_TRUE(stored.get_string("WiFiMACAddress"));

  // As the daemon: a record that is no property list dictionary is refused (EINVAL),
  // and one in binary form is kept as XML.
  Plist save = mux_request("SavePairRecord");
  save.set_string("PairRecordID", untrusted.udid);
  save.set_data("PairRecordData", "record bytes");
  EXPECT_EQ(result_number(ask(fake, save)), 22u);
  Plist record = Plist::dict();
  record.set_string("HostID", "5C2D7B6A-0D11-4C4B-9E0A-3A1B2C3D4E5F");
  // The same request is sent again with only its data replaced. It goes in as binary and must come
  // back as XML, both over the socket and from pair_record().
  save.set_data("PairRecordData", record.to_binary());
  EXPECT_EQ(result_number(ask(fake, save)), 0u);
  EXPECT_EQ(ask(fake, read).get_data("PairRecordData").value_or(""), record.to_xml());
  EXPECT_EQ(fake.pair_record(untrusted.udid).value_or(""), record.to_xml());

  Plist remove = mux_request("DeletePairRecord");
  remove.set_string("PairRecordID", untrusted.udid);
  EXPECT_EQ(result_number(ask(fake, remove)), 0u);
  // The first delete removed the record, so a second one reports 2, as does reading it.
  EXPECT_EQ(result_number(ask(fake, remove)), 2u);
  EXPECT_EQ(result_number(ask(fake, read)), 2u);

  EXPECT_EQ(ask(fake, mux_request("ReadBUID")).get_string("BUID").value_or(""), fake.system_buid());
}

TEST(FakeUsbmuxd, ListsADeviceOncePerConnectionType) {
  FakeIphone fake;
  const std::string udid = "00008110-00000000000000E1";
  uint32_t usb = fake.attach(device(udid));
  // The same UDID may be attached twice when the connection types differ, and each attachment gets
  // its own ID.
  uint32_t network = fake.attach(device(udid, ConnectionType::network));
  EXPECT_NE(usb, network);
  EXPECT_EQ(fake.device_id(udid, ConnectionType::network), network);
  // A repeat of both UDID and connection type is refused, and so is an empty UDID.
  EXPECT_THROW(fake.attach(device(udid)), std::invalid_argument);
  EXPECT_THROW(fake.attach(device("")), std::invalid_argument);

  Plist list = ask(fake, mux_request("ListDevices"));
  plist_t devices = list.item("DeviceList");
  ASSERT_TRUE(devices);
  ASSERT_EQ(plist_array_get_size(devices), 2u);
  // Devices are listed in the order they were attached, so index 1 is the network one.
  Plist wireless(plist_copy(plist_dict_get_item(plist_array_get_item(devices, 1), "Properties")));
  EXPECT_EQ(wireless.get_string("ConnectionType").value_or(""), "Network");
  EXPECT_EQ(wireless.get_string("SerialNumber").value_or(""), udid);
  std::string address = wireless.get_data("NetworkAddress").value_or("");
  ASSERT_EQ(address.size(), 16u);  // sockaddr_in with its length byte first
  // Byte 0 is the structure's length, byte 1 the family and bytes 2 and 3 the port. The IPv4
  // address starts at byte 4, so 127 there means a loopback address.
  EXPECT_EQ(address[0], 16);
  EXPECT_EQ(address[1], AF_INET);
  EXPECT_EQ(static_cast<unsigned char>(address[4]), 127);

  // Unplugging the cable leaves the network connection.
  EXPECT_TRUE(fake.detach(udid, ConnectionType::usb));
  // Detaching with a connection type removes that attachment alone; the other keeps the ID it had.
  EXPECT_EQ(fake.device_id(udid, ConnectionType::usb), std::nullopt);
  EXPECT_EQ(fake.device_id(udid, ConnectionType::network), network);
}

// A phone on Wi-Fi as Apple's usbmuxd lists it, reached through usbmuxd's Connect like
// a USB one; its address may be a link-local IPv6 one that only Connect reaches.
TEST(FakeUsbmuxd, ListsNetworkPhonesAsAppleDoesAndConnectsToThemThroughItself) {
  FakeIphone fake;
  DeviceConfig loopback = device("00008110-00000000000000E2", ConnectionType::network);
  DeviceConfig link_local = device("00008110-00000000000000E3", ConnectionType::network);
  link_local.network_address = "fe80::1c2d:3eff:fe4f:5a6b";
  fake.attach(loopback);
  fake.attach(link_local);
  DeviceConfig not_ipv6 = device("00008110-00000000000000E4", ConnectionType::network);
  not_ipv6.network_address = "192.168.1.20";
  // An explicit network address has to be IPv6. The refused device leaves no trace, as the list
  // below holds just two entries.
  EXPECT_THROW(fake.attach(not_ipv6), std::invalid_argument);

  Plist list = ask(fake, mux_request("ListDevices"));
  plist_t devices = list.item("DeviceList");
  ASSERT_EQ(plist_array_get_size(devices), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    Plist entry(plist_copy(plist_array_get_item(devices, i)));
    Plist properties(plist_copy(entry.item("Properties")));
    // Prints the whole entry with any failure in this pass of the loop.
    SCOPED_TRACE(properties.to_xml());
    EXPECT_EQ(properties.get_string("ConnectionType").value_or(""), "Network");
    // The ID appears both in the entry and in its properties, and the two must agree.
    EXPECT_EQ(properties.get_uint("DeviceID"), entry.get_uint("DeviceID"));
    EXPECT_EQ(properties.get_uint("InterfaceIndex"), 4u);
    EXPECT_FALSE(properties.item("ConnectionSpeed"));
    std::string address = properties.get_data("NetworkAddress").value_or("");
    std::string udid = properties.get_string("SerialNumber").value_or("");
    // Told apart by serial number, so these checks do not depend on the order of the list.
    if (udid == link_local.udid) {
      ASSERT_EQ(address.size(), 28u);  // a BSD sockaddr_in6: length, family 30, port, flow, address, scope
      EXPECT_EQ(address[0], 28);
      // Written as a number because AF_INET6 differs between platforms: it is 10 on Linux but 30
      // on Apple's systems, whose layout is used here.
      EXPECT_EQ(address[1], 30);
      in6_addr expected{};
      inet_pton(AF_INET6, "fe80::1c2d:3eff:fe4f:5a6b", &expected);
      // Length, family, port and flow take 1 + 1 + 2 + 4 = 8 bytes, so the address fills bytes 8
      // to 23 and the scope starts at 24.
      EXPECT_EQ(address.substr(8, 16), std::string(reinterpret_cast<const char*>(&expected), 16));
      // A link-local address means nothing without its interface, so the scope repeats the
      // InterfaceIndex checked above.
      EXPECT_EQ(read_le32(address, 24), 4u);
      EXPECT_EQ(properties.get_string("EscapedFullServiceName").value_or(""),
                fake_iphone::wifi_address_of(link_local) + "@fe80::1c2d:3eff:fe4f:5a6b._apple-mobdev2._tcp.local.");
    } else {
      ASSERT_EQ(address.size(), 16u);
      EXPECT_EQ(address[1], 2);
      EXPECT_EQ(static_cast<unsigned char>(address[4]), 127);
    }

    // Connect through usbmuxd, as for a USB device.
    int fd = connect_unix(fake.socket_path());
    // Each device needs a fresh connection, because a successful Connect gives the descriptor over
    // to that device.
    EXPECT_EQ(lockdown_type_through_connect(fd, *entry.get_uint("DeviceID")), "com.apple.mobile.lockdown");
    close(fd);
  }
}

TEST(FakeUsbmuxd, ListensOnTcpBesidesOrInsteadOfItsSocket) {
  // Port 0 lets the system pick a free one; tcp_address() then gives the port really in use.
  FakeIphone both{FakeIphoneOptions{.tcp_address = "127.0.0.1:0"}};
  EXPECT_FALSE(both.socket_path().empty());
  // With both available, clients of libusbmuxd are pointed to the Unix socket; the TCP address is
  // given only when there is no socket.
  EXPECT_EQ(both.libusbmuxd_address(), "UNIX:" + both.socket_path());
  FakeIphone tcp_only{FakeIphoneOptions{.tcp_address = "127.0.0.1:0", .unix_socket = false}};
  EXPECT_TRUE(tcp_only.socket_path().empty());
  EXPECT_EQ(tcp_only.libusbmuxd_address(), tcp_only.tcp_address());
  EXPECT_EQ(tcp_only.go_ios_address(), "tcp://" + tcp_only.tcp_address());
  // A port without a host is refused when the fake is built.
  EXPECT_THROW(FakeIphone(FakeIphoneOptions{.tcp_address = "27015"}), std::invalid_argument);

  for (FakeIphone* fake : {&both, &tcp_only}) {
    uint32_t id = fake->attach(device("00008110-00000000000000D1"));
    // rfind with position 0 tests for a prefix, so only the address is fixed and the port may be
    // any.
    ASSERT_EQ(fake->tcp_address().rfind("127.0.0.1:", 0), 0u) << fake->tcp_address();
    int fd = connect_loopback(port_of(fake->tcp_address()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_plist_frame(fd, 3, mux_request("ListDevices")));
    auto listed = read_frame(fd);
    // Closed before the assertion, which would otherwise leave the test with the descriptor open.
    close(fd);
    ASSERT_TRUE(listed);
    EXPECT_EQ(plist_array_get_size(listed->plist().item("DeviceList")), 1u);

    // Connect, then lockdownd over the same TCP connection.
    fd = connect_loopback(port_of(fake->tcp_address()));
    EXPECT_EQ(lockdown_type_through_connect(fd, id), "com.apple.mobile.lockdown");
    close(fd);
  }
}

TEST(FakeUsbmuxd, StopsWithClientsConnectedAndRemovesItsSocket) {
  auto fake = std::make_unique<FakeIphone>();
  uint32_t id = fake->attach(device("00008110-00000000000000F1"));
  // Copied before stop(), as the test needs the path afterwards to see that the file is gone.
  std::string path = fake->socket_path();
  // Three clients in different states: one that never speaks, one stuck inside a header, and one
  // already connected through to lockdownd. Stopping must not hang on any of them.
  int idle = connect_unix(path);
  int half_sent = connect_unix(path);
  // Sends a length of 400 and version 1, the first 8 of the header's 16 bytes, so the server is
  // left waiting for the rest.
  ASSERT_TRUE(send_bytes(half_sent, le32(400) + le32(1)));  // a header cut short
  int lockdown = connect_unix(path);
  Plist request = mux_request("Connect");
  request.set_uint("DeviceID", id);
  request.set_uint("PortNumber", htons(kLockdownPort));
  ASSERT_TRUE(send_plist_frame(lockdown, 1, request));
  // Waiting for the reply makes sure that Connect has been handled before the stop.
  ASSERT_TRUE(read_frame(lockdown));

  fake->stop();
  struct stat info {};
  EXPECT_NE(stat(path.c_str(), &info), 0);
  for (int fd : {idle, half_sent, lockdown}) {
    // The client ends are still open here, so the end of the stream can only come from the fake.
    // The time limit turns a connection left open into a failure instead of a hang.
    EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
    close(fd);
  }
}

}  // namespace
