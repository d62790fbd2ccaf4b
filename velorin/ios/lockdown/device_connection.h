#pragma once
// The two lowest layers under every device service: a handle on one attached device
// (found through the multiplexer by UDID and connection type), and one connection to a
// service port on it, with TLS when the service asks for it. The device client the build
// uses (velorin/ios/client/) defines both. Blocking; a handle or a connection is used by one
// thread at a time (the services above serialise their calls).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velorin/ios/device_error.h"

namespace velorin::ios {

// One attached device as the device client reaches it.
struct DeviceLink;

// Shared by a lockdown session and the services started on it, so that a service keeps
// working after the session that started it is gone.
using DeviceHandle = std::shared_ptr<DeviceLink>;

// The device with this UDID over the connection type ("USB", "Network"); with none, the
// multiplexer's default (the cable when the device is attached both ways). Throws
// DeviceError (device_gone) when the device is not attached, or when the type is unknown.
DeviceHandle open_device(const std::string& udid, const std::optional<std::string>& connection_type);

// A service that lockdown has started: its port, and whether it wants TLS.
struct ServiceEndpoint {
  std::uint16_t port = 0;
  bool tls = false;
};

class ServiceConnection {
 public:
  // Connects to the service's port and starts TLS when the endpoint asks for it.
  ServiceConnection(DeviceHandle device, const ServiceEndpoint& service, std::string name);
  // Connects to the port without TLS (a caller that runs its own TLS over fd()).
  ServiceConnection(DeviceHandle device, std::uint16_t port, std::string name);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Sends every byte or throws DeviceError.
  void send_all(std::string_view bytes);

  // Reads exactly `size` bytes, waiting at most `timeout_ms` for each part. Throws
  // DeviceError (timeout, or device_gone when the device closes the connection).
  void receive_exact(char* out, std::size_t size, unsigned int timeout_ms);

  // True when the device has closed its end (a service that never talks back shows a
  // dropped connection only this way before the next write).
  bool peer_closed() const;

  // Waits until the device has read every byte sent so far: for a service that never
  // answers, the only sign that it has taken a message (and the pace it can take them
  // at). Throws DeviceError when the device closes its end first (device_gone) or has
  // not read them within `limit` (timeout). Where the socket does not tell how much of
  // what was sent is still unread, it returns at once.
  void wait_until_read(std::chrono::milliseconds limit) const;

  const std::string& name() const { return name_; }
  // The connection's socket, owned by the connection.
  int fd() const;

 private:
  // The failure of a read or write because the device closed its end: device_gone.
  DeviceError disconnected(const char* doing) const;

  struct Link;  // the device client's connection
  std::unique_ptr<Link> link_;
  std::string name_;
};

}  // namespace velorin::ios
