#pragma once
// A byte stream to a port on a device, through the multiplexer (a device on the cable) or
// straight over TCP (a device on the network), with TLS on top once the service asks for
// it: the host presents its pair record's certificate and key and does not check the
// device's (the pair record is the trust, as with every lockdown service). Blocking; one
// thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/device_socket.h"

namespace velorin::ios {

class MuxStream {
 public:
  // Opens a stream to the port of the device the entry names. Throws DeviceError naming
  // `what` and the reason (device_gone when the multiplexer no longer knows the device).
  static MuxStream connect(const UsbmuxDeviceEntry& device, std::uint16_t port, const std::string& what);

  explicit MuxStream(DeviceSocket socket);
  ~MuxStream();
  MuxStream(MuxStream&&) noexcept;
  MuxStream& operator=(MuxStream&&) noexcept;

  // Runs the TLS client handshake; false with `error` when it fails or takes longer than
  // timeout_ms.
  bool start_tls(const std::string& certificate_pem, const std::string& private_key_pem, unsigned int timeout_ms,
                 std::string& error);
  bool tls() const { return tls_ != nullptr; }

  bool send_all(std::string_view bytes, std::string& error);
  SocketRead receive_some(std::span<char> out, unsigned int timeout_ms, std::size_t& got, std::string& error);

  NativeSocket native() const { return socket_.native(); }

 private:
  struct Tls;
  DeviceSocket socket_;
  std::unique_ptr<Tls> tls_;  // declared last: shut down before the socket closes
};

}  // namespace velorin::ios
