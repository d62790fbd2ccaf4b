// The device and its service connections on our own usbmux client.
#include "velorin/ios/client/own/device_link.h"

#include <fmt/format.h>

#include "velorin/ios/client/own/mux_stream.h"
#include "velorin/ios/client/pair_record.h"
#include "velorin/ios/client/own/usbmux_requests.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

// A service's TLS handshake.
constexpr unsigned int kHandshakeTimeoutMs = 10000;

}  // namespace

// Finds the device's multiplexer entry without connecting to the device; connections are made
// later from that entry. A failed lookup and an unlisted device end in the same device_gone error.
DeviceHandle open_device(const std::string& udid, const std::optional<std::string>& connection_type) {
  if (connection_type && *connection_type != "USB" && *connection_type != "Network")
    throw DeviceError(fmt::format("unknown connection type \"{}\"", *connection_type));
  std::optional<UsbmuxDeviceEntry> entry;
  try {
    entry = usbmux_find_device(udid, connection_type);
  } catch (const DeviceError&) {
    // As when the device is not listed: without the multiplexer no device is attached.
  }
  if (!entry) {
    throw DeviceError(DeviceErrorCode::device_gone,
                      fmt::format("device {} is not attached{}: {}", udid,
                                  connection_type ? " over " + *connection_type : std::string(),
                                  idevice_error_text(idevice_errc::no_device)));
  }
  // The UDID is kept beside the entry because starting TLS later needs it to look up the pair
  // record.
  return std::make_shared<DeviceLink>(DeviceLink{udid, std::move(*entry)});
}

// Members are destroyed in reverse order, so the stream closes before the device is let go.
struct ServiceConnection::Link {
  DeviceHandle device;
  MuxStream stream;
};

// Connects in plain first, then upgrades the same stream to TLS with the host's certificate and
// key from the pair record. If that throws, the delegated constructor has already finished, so the
// destructor runs and closes the stream.
ServiceConnection::ServiceConnection(DeviceHandle device, const ServiceEndpoint& service, std::string name)
    : ServiceConnection(std::move(device), service.port, std::move(name)) {
  if (!service.tls) return;
  // This text stands when the multiplexer has no record. A failed read or parse replaces it with
  // its own message, and start_tls receives it to fill in its own reason.
  std::string error = "the host has no pair record for the device";
  std::optional<PairRecord> record;
  try {
    if (auto bytes = usbmux_read_pair_record(link_->device->udid)) record = parse_pair_record(*bytes);
  } catch (const DeviceError& e) {
    error = e.what();
  }
  // The order matters: `record` is dereferenced only when the first test has found one. A missing
  // record and a failed handshake thus share one error, told apart by the reason in brackets.
  if (!record || link_->stream.start_tls(record->host_certificate, record->host_private_key, kHandshakeTimeoutMs,
                                         error) != MuxStream::TlsStart::started) {
    throw DeviceError(idevice_error_code(idevice_errc::ssl_error),
                      fmt::format("could not start TLS on {}: {} ({})", name_,
                                  idevice_error_text(idevice_errc::ssl_error), error));
  }
}

// link_ is made in the body, not in the initialiser list, so that the catch can add the service
// name to a connection failure while keeping its code.
ServiceConnection::ServiceConnection(DeviceHandle device, std::uint16_t port, std::string name) : name_(std::move(name)) {
  try {
    // Connecting reads device->entry, so it must come before the next line moves `device` away.
    MuxStream stream = MuxStream::connect(device->entry, port, name_);
    link_ = std::make_unique<Link>(Link{std::move(device), std::move(stream)});
  } catch (const DeviceError& e) {
    throw DeviceError(e.code(), fmt::format("could not connect to {}: {} ({})", name_,
                                            idevice_error_text(idevice_errc::unknown_error), e.what()));
  }
}

ServiceConnection::~ServiceConnection() = default;

int ServiceConnection::fd() const { return static_cast<int>(link_->stream.native()); }

void ServiceConnection::send_all(std::string_view bytes) {
  std::string error;
  if (!link_->stream.send_all(bytes, error)) {
    // Asked first so that a device that went away is reported as disconnected and not as a general
    // send or TLS failure.
    if (peer_closed()) throw disconnected("sending to");
    const int err = link_->stream.tls() ? idevice_errc::ssl_error : idevice_errc::unknown_error;
    throw DeviceError(idevice_error_code(err),
                      fmt::format("sending to {} failed: {} ({})", name_, idevice_error_text(err), error));
  }
}

// Fills `out` completely or throws, possibly after writing part of it. For 8 bytes arriving as 3
// and 5, the second pass reads at offset 3 with 5 left. The timeout starts anew with each pass, so
// it limits the silence between pieces, not the total time.
void ServiceConnection::receive_exact(char* out, std::size_t size, unsigned int timeout_ms) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    std::string error = "the connection is closed";
    const SocketRead read = link_->stream.receive_some({out + done, size - done}, timeout_ms, got, error);
    if (read == SocketRead::data) {
      done += got;
      continue;
    }
    if (read == SocketRead::timeout)
      throw DeviceError(DeviceErrorCode::timeout, fmt::format("{} did not answer in time", name_));
    if (read == SocketRead::closed) throw disconnected("reading from");
    // `err` only chooses the wording, TLS or unknown. The thrown code is device_gone either way,
    // unlike in send_all, where the code follows `err`.
    const int err = link_->stream.tls() ? idevice_errc::ssl_error : idevice_errc::unknown_error;
    throw DeviceError(DeviceErrorCode::device_gone,
                      fmt::format("reading from {} failed: {} ({})", name_, idevice_error_text(err), error));
  }
}

}  // namespace velorin::ios
