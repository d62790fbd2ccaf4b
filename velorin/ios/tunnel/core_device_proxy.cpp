#include "velorin/ios/tunnel/core_device_proxy.h"

#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/tunnel/tls_stream.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

// The service connection with TLS (or a plain stream) on top. The stream goes first, the
// connection after it.
class ServiceConnectionStream final : public ByteStream {
 public:
  ServiceConnectionStream(DeviceHandle device, std::uint16_t port)
      : connection_(std::move(device), port, core_device_proxy_service) {}

  void start(bool with_tls, const std::string& udid, Deadline deadline) {
    const int fd = connection_.fd();
    if (fd < 0) throw DeviceError(DeviceErrorCode::device_gone, "the service connection has no socket");
    // A Winsock SOCKET travels as an int too; it fits, as OpenSSL's own SSL_set_fd assumes.
    const auto socket = static_cast<NativeSocket>(static_cast<std::intptr_t>(fd));
    if (!with_tls) {
      // The connection keeps the socket and closes it after the stream is gone.
      stream_ = std::make_unique<FdStream>(socket, /*owned=*/false);
      return;
    }
    std::optional<std::string> record = usbmux_read_pair_record(udid);
    if (!record) throw DeviceError(DeviceErrorCode::not_paired, "the host has no pair record for the device");
    stream_ = std::make_unique<TlsStream>(socket, host_identity_from_pair_record(*record), deadline);
  }

  void write(std::span<const std::uint8_t> data) override { stream_->write(data); }
  std::size_t read(std::span<std::uint8_t> out, Deadline deadline) override { return stream_->read(out, deadline); }

 private:
  ServiceConnection connection_;
  std::unique_ptr<ByteStream> stream_;  // declared last: gone before the connection
};

}  // namespace

std::unique_ptr<ByteStream> start_core_device_proxy(const std::string& udid, Deadline deadline) {
  LockdownClient::StartedService proxy =
      LockdownClient::open(udid, "USB")->start_named_service(core_device_proxy_service);
  return connect_core_device_proxy(udid, proxy.port, proxy.tls, deadline);
}

std::unique_ptr<ByteStream> connect_core_device_proxy(const std::string& udid, std::uint16_t port, bool with_tls,
                                                      Deadline deadline) {
  auto stream = std::make_unique<ServiceConnectionStream>(open_device(udid, "USB"), port);
  stream->start(with_tls, udid, deadline);
  return stream;
}

}  // namespace velorin::ios
