// The device and its service connections on libimobiledevice.
#include <libimobiledevice/libimobiledevice.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "velorin/ios/error_names.h"
#include "velorin/ios/lockdown/device_connection.h"

namespace velorin::ios {

// The rest of the program uses the idevice_errc numbers without the library's header. The code
// here passes raw idevice_error_t values to idevice_error_code and idevice_error_text, so the two
// sets must agree, and a mismatch stops the build.
static_assert(idevice_errc::no_device == IDEVICE_E_NO_DEVICE && idevice_errc::timeout == IDEVICE_E_TIMEOUT &&
              idevice_errc::ssl_error == IDEVICE_E_SSL_ERROR && idevice_errc::unknown_error == IDEVICE_E_UNKNOWN_ERROR);

// Sole owner of the library's device handle, which is freed once the last DeviceHandle lets go.
// Copying is deleted because two owners would free the same handle twice.
struct DeviceLink {
  explicit DeviceLink(idevice_t d) : device(d) {}
  ~DeviceLink() { idevice_free(device); }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;
  idevice_t device;
};

// Lends the raw handle to the lockdown code, which sees DeviceLink only as an incomplete type. The
// DeviceLink still owns it: the caller must not free it or keep it longer than the DeviceHandle.
idevice_t idevice_of(const DeviceHandle& device) { return device->device; }

// Without a connection type both transports are searched. Otherwise the text must be exactly "USB"
// or "Network"; "usb", for example, throws before the library is asked.
DeviceHandle open_device(const std::string& udid, const std::optional<std::string>& connection_type) {
  int options = 0;
  if (!connection_type) {
    options = IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK;
  } else if (*connection_type == "USB") {
    options = IDEVICE_LOOKUP_USBMUX;
  } else if (*connection_type == "Network") {
    options = IDEVICE_LOOKUP_NETWORK;
  } else {
    throw DeviceError(fmt::format("unknown connection type \"{}\"", *connection_type));
  }
  idevice_t device = nullptr;
  idevice_error_t err = idevice_new_with_options(&device, udid.c_str(), static_cast<idevice_options>(options));
  // Success counts only together with a handle. Every failure here is reported as device_gone,
  // whatever the library's code was; that code survives only in the text.
  if (err != IDEVICE_E_SUCCESS || !device) {
    if (device) idevice_free(device);
    throw DeviceError(DeviceErrorCode::device_gone, fmt::format("device {} is not attached{}: {}", udid,
                                  connection_type ? " over " + *connection_type : std::string(),
                                  idevice_error_text(err)));
  }
  return std::make_shared<DeviceLink>(device);
}

// The destructor body runs before the members are destroyed, so the connection is closed while
// `device` still keeps the device handle alive. `connection` stays null when connecting failed,
// and then there is nothing to close.
struct ServiceConnection::Link {
  ~Link() {
    if (connection) idevice_disconnect(connection);
  }
  DeviceHandle device;
  idevice_connection_t connection = nullptr;
};

// Connects in plain first through the other constructor, then turns on TLS if the service asks for
// it. Once the delegated constructor has returned, a throw from here runs the destructor, so the
// open connection is closed.
ServiceConnection::ServiceConnection(DeviceHandle device, const ServiceEndpoint& service, std::string name)
    : ServiceConnection(std::move(device), service.port, std::move(name)) {
  if (service.tls) {
    idevice_error_t err = idevice_connection_enable_ssl(link_->connection);
    if (err != IDEVICE_E_SUCCESS) {
      throw DeviceError(idevice_error_code(err),
                        fmt::format("could not start TLS on {}: {}", name_, idevice_error_text(err)));
    }
  }
}

ServiceConnection::ServiceConnection(DeviceHandle device, std::uint16_t port, std::string name)
    : link_(std::make_unique<Link>()), name_(std::move(name)) {
  // From here on the link shares ownership of the device, so the device handle outlives the
  // connection even if the caller drops its own.
  link_->device = std::move(device);
  idevice_connection_t connection = nullptr;
  idevice_error_t err = idevice_connect(link_->device->device, port, &connection);
  if (err != IDEVICE_E_SUCCESS || !connection) {
    throw DeviceError(idevice_error_code(err),
                      fmt::format("could not connect to {}: {}", name_, idevice_error_text(err)));
  }
  link_->connection = connection;
}

ServiceConnection::~ServiceConnection() = default;

// Gives -1 when the library has no descriptor to offer. The descriptor still belongs to the
// connection, so callers must not close it.
int ServiceConnection::fd() const {
  int fd = -1;
  if (idevice_connection_get_fd(link_->connection, &fd) != IDEVICE_E_SUCCESS) return -1;
  return fd;
}

// Returns only when all bytes have been handed over; an empty message sends nothing. The library
// counts in 32 bits, so anything above 4294967295 bytes is refused before the first byte goes out.
void ServiceConnection::send_all(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw DeviceError(name_ + ": message too long");
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t sent = 0;
    idevice_error_t err = idevice_connection_send(link_->connection, bytes.data() + done,
                                                  static_cast<uint32_t>(bytes.size() - done), &sent);
    if (err != IDEVICE_E_SUCCESS) {
      throw DeviceError(idevice_error_code(err),
                        fmt::format("sending to {} failed: {}", name_, idevice_error_text(err)));
    }
    // A send that succeeds with 0 bytes would leave `done` where it is and repeat the loop
    // forever, so it counts as a closed connection.
    if (sent == 0)
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("sending to {} failed: the connection is closed", name_));
    // The library may take only part of the data. With 10 bytes and 4 taken, the next pass sends
    // the remaining 6 from offset 4.
    done += sent;
  }
}

// Fills `out` completely or throws; after a throw, part of it may already be written. The timeout
// applies to each read, not to the whole, so a slow but steady sender can take longer than
// timeout_ms.
void ServiceConnection::receive_exact(char* out, std::size_t size, unsigned int timeout_ms) {
  std::size_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    const auto part = static_cast<uint32_t>(std::min<std::size_t>(size - done, std::numeric_limits<uint32_t>::max()));
    idevice_error_t err = idevice_connection_receive_timeout(link_->connection, out + done, part, &got, timeout_ms);
    if (err == IDEVICE_E_TIMEOUT && got == 0)
      throw DeviceError(DeviceErrorCode::timeout, fmt::format("{} did not answer in time", name_));
    // What decides is whether bytes came, not the code: bytes delivered along with a timeout or an
    // error are kept and the loop reads on. A read that brings nothing ends it, even when the
    // library reports success.
    if (got == 0) {
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("reading from {} failed: {}", name_, idevice_error_text(err)));
    }
    done += got;
  }
}

}  // namespace velorin::ios
