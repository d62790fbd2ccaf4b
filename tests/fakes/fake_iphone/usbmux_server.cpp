/*
 * Plays the usbmuxd daemon on a Unix socket, a TCP address or both. One thread polls the listening
 * sockets and starts a thread for each accepted client, which reads framed messages and answers
 * them from a registry that all clients share. Two requests change a client's role: after Listen
 * its further messages are dropped, and after a successful Connect the connection passes to the
 * device's service. Stopping ends the accepting thread alone, as the client threads belong to the
 * thread group.
 */
#include "fakes/fake_iphone/usbmux_server.h"

#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/usbmux_protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fake_iphone {

namespace {

// Limits the length field, header included, so a payload has at most 1048560 bytes. It is checked
// before the payload's buffer is allocated.
constexpr uint32_t kMaxMessage = 1024 * 1024;

// A plist carries the port's network-order bytes read as a little-endian integer. Port 62078 is
// 0xf27e, arrives as 0x7ef2 = 32498 and is swapped back here. Bits above the low 16 are dropped.
uint16_t port_from_network_order(uint64_t value) {
  auto v = static_cast<uint16_t>(value);
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// One usbmuxd client connection until it leaves, listens or connects to a device.
class MuxClient {
 public:
  MuxClient(Registry& registry, const std::shared_ptr<Connection>& connection)
      : registry_(registry), connection_(connection), stream_(*connection) {}

  void run() {
    for (;;) {
      unsigned char header_bytes[usbmux::kHeaderSize];
      if (!stream_.read_exact(header_bytes, sizeof header_bytes)) break;
      usbmux::Header header = usbmux::parse_header(header_bytes);
      // A length below 16 would make the subtraction for the payload size wrap around to a huge
      // number.
      if (header.length < usbmux::kHeaderSize || header.length > kMaxMessage) break;
      std::string payload(header.length - usbmux::kHeaderSize, '\0');
      if (!payload.empty() && !stream_.read_exact(payload.data(), payload.size())) break;
      // Reading goes on so that the loop notices when the client leaves and the listener is
      // removed below.
      if (listening_) continue;  // a listener only hears from here on
      if (!handle(header, payload)) break;
      // What follows on this connection belongs to the device's service and must not be parsed as
      // a header.
      if (connected_) break;
    }
    if (listening_) registry_.remove_listener(connection_.get());
  }

 private:
  bool send(const std::string& bytes) { return connection_->send_all(bytes.data(), bytes.size()); }

  // False ends the client's connection.
  bool handle(const usbmux::Header& header, const std::string& payload) {
    // The answer is binary, as the requested version is unknown, and the client stays connected.
    if (header.version != 0 && header.version != 1) {
      return send(usbmux::result(0, header.tag, usbmux::kBadVersion));
    }
    switch (header.message) {
      case usbmux::kPlist:
        return handle_plist(header.tag, payload);
      case usbmux::kListen:
        return listen(0, header.tag);
      case usbmux::kConnect: {
        // The body is a device id of 4 bytes, a port of 2 and 2 more bytes that are ignored.
        if (payload.size() < 8) return send(usbmux::result(0, header.tag, usbmux::kBadCommand));
        const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
        uint32_t device_id = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                             (uint32_t{bytes[3]} << 24);
        // The port is big-endian, unlike the id: bytes f2 7e give 0xf27e = 62078.
        auto port = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
        return connect(0, header.tag, device_id, port);
      }
      default:
        return send(usbmux::result(header.version, header.tag, usbmux::kBadCommand));
    }
  }

  bool handle_plist(uint32_t tag, const std::string& payload) {
    Plist message = Plist::parse(payload);
    auto type = message.get_string("MessageType");
    if (!type) return false;  // usbmuxd hangs up on a message it cannot read
    if (*type == "Listen") return listen(1, tag);
    if (*type == "Connect") {
      auto device_id = message.get_uint("DeviceID");
      auto port = message.get_uint("PortNumber");
      if (!device_id) return send(usbmux::result(1, tag, usbmux::kBadDevice));
      if (!port) return send(usbmux::result(1, tag, usbmux::kBadCommand));
      return connect(1, tag, static_cast<uint32_t>(*device_id), port_from_network_order(*port));
    }
    if (*type == "ListDevices") {
      Plist list = Plist::array();
      for (const auto& attachment : registry_.attachments()) list.append(usbmux::attached_record(attachment));
      Plist reply = Plist::dict();
      reply.set("DeviceList", std::move(list));
      return send(usbmux::plist(tag, reply));
    }
    if (*type == "ListListeners") {
      Plist reply = Plist::dict();
      // The list is empty even while clients are listening.
      reply.set("ListenerList", Plist::array());
      return send(usbmux::plist(tag, reply));
    }
    if (*type == "ReadBUID") {
      Plist reply = Plist::dict();
      reply.set_string("BUID", registry_.system_buid());
      return send(usbmux::plist(tag, reply));
    }
    if (*type == "ReadPairRecord") {
      auto id = message.get_string("PairRecordID");
      if (!id) return send(usbmux::result(1, tag, usbmux::kInvalidArgument));
      auto record = registry_.pair_record(*id);
      // An unknown id is answered with 2, a missing one with 22.
      if (!record) return send(usbmux::result(1, tag, usbmux::kBadDevice));
      Plist reply = Plist::dict();
      reply.set_data("PairRecordData", *record);
      return send(usbmux::plist(tag, reply));
    }
    if (*type == "SavePairRecord") {
      // The daemon keeps only a dictionary, and keeps it as XML.
      auto id = message.get_string("PairRecordID");
      auto data = data_value(message.item("PairRecordData"));
      Plist record = data ? Plist::parse(*data) : Plist();
      // The null test comes first, so plist_get_node_type() is not called on an empty record,
      // which is what missing data leaves.
      if (!id || !record || plist_get_node_type(record.get()) != PLIST_DICT) {
        return send(usbmux::result(1, tag, usbmux::kInvalidArgument));
      }
      // A request without a DeviceID passes 0 as the device.
      registry_.save_pair_record(*id, record.to_xml(), static_cast<uint32_t>(message.get_uint("DeviceID").value_or(0)));
      return send(usbmux::result(1, tag, usbmux::kOk));
    }
    if (*type == "DeletePairRecord") {
      auto id = message.get_string("PairRecordID");
      if (!id) return send(usbmux::result(1, tag, usbmux::kInvalidArgument));
      bool deleted = registry_.delete_pair_record(*id);
      return send(usbmux::result(1, tag, deleted ? usbmux::kOk : usbmux::kBadDevice));
    }
    return send(usbmux::result(1, tag, usbmux::kBadCommand));
  }

  bool listen(uint32_t version, uint32_t tag) {
    // The OK goes out before the registration, because a registered listener can be sent events
    // and the client expects its answer first. If sending fails, nothing is registered.
    if (!send(usbmux::result(version, tag, usbmux::kOk))) return false;
    registry_.add_listener(connection_, version);
    listening_ = true;
    return true;
  }

  bool connect(uint32_t version, uint32_t tag, uint32_t device_id, uint16_t port) {
    uint32_t result = usbmux::kOk;
    // A refusal leaves its code in `result`. The client gets that code and may send another
    // request on the same connection.
    auto route = registry_.route(device_id, port, &result);
    if (!route) return send(usbmux::result(version, tag, result));
    // Must come before serve(): from there on the connection carries the service's bytes, and a
    // late answer would land among them.
    if (!send(usbmux::result(version, tag, usbmux::kOk))) return false;
    connected_ = true;
    registry_.serve(*route, connection_);
    return true;
  }

  Registry& registry_;
  // Declared before stream_, which works on the same Connection, so this reference is released
  // after stream_ is destroyed.
  std::shared_ptr<Connection> connection_;
  PlainStream stream_;
  bool listening_ = false;
  bool connected_ = false;
};

}  // namespace

UsbmuxServer::UsbmuxServer(std::string path, std::optional<HostPort> tcp, Registry& registry, ThreadGroup& threads)
    : path_(std::move(path)), registry_(registry), threads_(threads) {
  if (path_.empty() && !tcp) throw std::runtime_error("fake usbmuxd: neither a socket path nor a TCP address");
  try {
    if (!path_.empty()) listen_fd_ = listen_unix(path_);
    if (tcp) {
      TcpListener listener = listen_tcp(*tcp);
      tcp_fd_ = listener.fd;
      tcp_address_ = listener.address;
    }
  } catch (const std::runtime_error& error) {
    // No destructor runs when a constructor throws, so the Unix socket and its file are removed
    // here. This happens when the TCP address fails after the path succeeded.
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path_.c_str());
    }
    throw std::runtime_error(std::string("fake usbmuxd: ") + error.what());
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because accept_loop() reads the descriptors without a lock and they must be
  // final by then.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

UsbmuxServer::~UsbmuxServer() { stop(); }

void UsbmuxServer::stop() {
  // Without a thread to join, stop() has already run, and closing again could hit descriptors that
  // were reused since.
  if (!accept_thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  // The loop must have ended before the descriptors it polls are closed.
  accept_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (tcp_fd_ >= 0) ::close(tcp_fd_);
  ::close(wake_fd_);
}

void UsbmuxServer::accept_loop() {
  for (;;) {
    // Negative descriptors are skipped by poll().
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The counter is left unread, since the loop ends here. Stopping takes precedence over clients
    // still waiting to be accepted.
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // The accepted socket blocks (Linux does not pass the listener's flag on).
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Slot 2 is the TCP listener; Unix sockets have no such option. Without it, small answers
      // could be held back to be merged with later ones.
      if (i == 2) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto connection = std::make_shared<Connection>(fd, registry_.read_timeout());
      // Tracked before the thread starts, so that untrack() cannot come first.
      registry_.track(connection);
      // The thread uses `this`, so the server must outlive it, and stop() does not wait for it.
      // The captured pointer keeps the Connection alive until the client is done.
      threads_.spawn([this, connection] {
        serve_client(connection);
        registry_.untrack(connection);
      });
    }
  }
}

void UsbmuxServer::serve_client(const std::shared_ptr<Connection>& connection) {
  MuxClient(registry_, connection).run();
}

}  // namespace fake_iphone
