#include "velorin/ios/tunnel/core_device_proxy.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "velorin/ios/tunnel/tls_stream.h"

namespace velorin::ios {
namespace {

// The service connection: the multiplexer connection, with TLS on top when the service
// asks for it. Owns both; TLS goes first.
class ServiceConnectionStream final : public ByteStream {
 public:
  ServiceConnectionStream(idevice_t device, idevice_connection_t connection)
      : device_(device), connection_(connection) {}
  ~ServiceConnectionStream() override {
    tls_.reset();
    plain_.reset();
    if (connection_) idevice_disconnect(connection_);
    if (device_) idevice_free(device_);
  }

  void start(bool with_tls, const std::string& udid, Deadline deadline) {
    int fd = -1;
    if (idevice_connection_get_fd(connection_, &fd) != IDEVICE_E_SUCCESS || fd < 0)
      throw DeviceError("the service connection has no socket");
    if (!with_tls) {
      const int copy = ::dup(fd);
      if (copy < 0) throw DeviceError("the service connection's socket cannot be used");
      plain_ = std::make_unique<FdStream>(copy);
      return;
    }
    char* record = nullptr;
    std::uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &record, &size) != 0 || !record)
      throw DeviceError("the host has no pair record for the device");
    std::string text(record, size);
    std::free(record);
    tls_ = std::make_unique<TlsStream>(fd, host_identity_from_pair_record(text), deadline);
  }

  void write(std::span<const std::uint8_t> data) override { stream().write(data); }
  std::size_t read(std::span<std::uint8_t> out, Deadline deadline) override { return stream().read(out, deadline); }

 private:
  ByteStream& stream() {
    if (tls_) return *tls_;
    return *plain_;
  }

  idevice_t device_;
  idevice_connection_t connection_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<FdStream> plain_;
};

// The text of a lockdown error code, in the device's own words ("PasswordProtected", ...).
std::string lockdown_error_name(int code) {
  switch (code) {
    case LOCKDOWN_E_INVALID_ARG: return "InvalidArgument";
    case LOCKDOWN_E_INVALID_CONF: return "InvalidConfiguration";
    case LOCKDOWN_E_PLIST_ERROR: return "PlistError";
    case LOCKDOWN_E_PAIRING_FAILED: return "PairingFailed";
    case LOCKDOWN_E_SSL_ERROR: return "SSLError";
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "ReceiveTimeout";
    case LOCKDOWN_E_MUX_ERROR: return "MuxError";
    case LOCKDOWN_E_NO_RUNNING_SESSION: return "NoRunningSession";
    case LOCKDOWN_E_INVALID_RESPONSE: return "InvalidResponse";
    case LOCKDOWN_E_PASSWORD_PROTECTED: return "PasswordProtected";
    case LOCKDOWN_E_USER_DENIED_PAIRING: return "UserDeniedPairing";
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return "PairingDialogResponsePending";
    case LOCKDOWN_E_INVALID_HOST_ID: return "InvalidHostID";
    case LOCKDOWN_E_MISSING_SERVICE: return "MissingService";
    case LOCKDOWN_E_INVALID_SERVICE: return "InvalidService";
    case LOCKDOWN_E_SERVICE_LIMIT: return "ServiceLimit";
    case LOCKDOWN_E_MISSING_PAIR_RECORD: return "MissingPairRecord";
    case LOCKDOWN_E_INVALID_PAIR_RECORD: return "InvalidPairRecord";
    case LOCKDOWN_E_SERVICE_PROHIBITED: return "ServiceProhibited";
    case LOCKDOWN_E_ESCROW_LOCKED: return "EscrowLocked";
    default: return fmt::format("lockdown error {}", code);
  }
}

}  // namespace

std::unique_ptr<ByteStream> start_core_device_proxy(const std::string& udid, Deadline deadline) {
  idevice_t device = nullptr;
  if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !device)
    throw DeviceError(fmt::format("device {} is not connected", udid));
  std::unique_ptr<idevice_private, decltype(&idevice_free)> device_guard(device, &idevice_free);

  lockdownd_client_t client = nullptr;
  lockdownd_error_t lerr = lockdownd_client_new_with_handshake(device, &client, "velorin");
  if (lerr != LOCKDOWN_E_SUCCESS || !client)
    throw DeviceError(fmt::format("could not open a lockdown session: {}", lockdown_error_name(lerr)));
  lockdownd_service_descriptor_t service = nullptr;
  lerr = lockdownd_start_service(client, core_device_proxy_service, &service);
  lockdownd_client_free(client);
  if (lerr != LOCKDOWN_E_SUCCESS || !service)
    throw DeviceError(fmt::format("could not start {}: {}", core_device_proxy_service, lockdown_error_name(lerr)));
  const std::uint16_t port = service->port;
  const bool with_tls = service->ssl_enabled != 0;
  lockdownd_service_descriptor_free(service);
  device_guard.reset();
  return connect_core_device_proxy(udid, port, with_tls, deadline);
}

std::unique_ptr<ByteStream> connect_core_device_proxy(const std::string& udid, std::uint16_t port, bool with_tls,
                                                      Deadline deadline) {
  idevice_t device = nullptr;
  if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !device)
    throw DeviceError(fmt::format("device {} is not connected", udid));
  std::unique_ptr<idevice_private, decltype(&idevice_free)> device_guard(device, &idevice_free);

  idevice_connection_t connection = nullptr;
  if (idevice_connect(device, port, &connection) != IDEVICE_E_SUCCESS || !connection)
    throw DeviceError(fmt::format("could not connect to {} on port {}", core_device_proxy_service, port));
  auto stream = std::make_unique<ServiceConnectionStream>(device_guard.release(), connection);
  stream->start(with_tls, udid, deadline);
  return stream;
}

}  // namespace velorin::ios
