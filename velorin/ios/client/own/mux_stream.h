#pragma once
// A byte stream to a port on a device, through the multiplexer's Connect (a device on the
// cable and one on the network alike), with TLS on top once the service asks for it: the host presents its pair record's certificate and key and does not check the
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

  // How a TLS handshake ended.
  enum class TlsStart {
    started,
    ended_by_device,  // the device closed the connection or sent an alert: it refused us, or it went
    timed_out,        // nothing within timeout_ms
    failed,           // on our side: an unusable certificate or key, or OpenSSL itself
  };
  // Runs the TLS client handshake; anything but `started` comes with `error`.
  TlsStart start_tls(const std::string& certificate_pem, const std::string& private_key_pem, unsigned int timeout_ms,
                     std::string& error);
  bool tls() const { return tls_ != nullptr; }

  // A device that has closed its end, also without TLS's closing message, reads as
  // SocketRead::closed.
  bool send_all(std::string_view bytes, std::string& error);
  SocketRead receive_some(std::span<char> out, unsigned int timeout_ms, std::size_t& got, std::string& error);

  NativeSocket native() const { return socket_.native(); }

 private:
  struct Tls;
  DeviceSocket socket_;
  std::unique_ptr<Tls> tls_;  // declared last: shut down before the socket closes
};

}  // namespace velorin::ios
