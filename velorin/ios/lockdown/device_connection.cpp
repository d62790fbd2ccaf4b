#include "velorin/ios/lockdown/device_connection.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "velorin/ios/device_socket.h"

namespace velorin::ios {
namespace {

NativeSocket native(int fd) { return fd < 0 ? invalid_native_socket : static_cast<NativeSocket>(fd); }

}  // namespace

bool ServiceConnection::peer_closed() const { return socket_peer_closed(native(fd())); }

DeviceError ServiceConnection::disconnected(const char* doing) const {
  return DeviceError(DeviceErrorCode::device_gone,
                     fmt::format("{} {} failed: the iPhone was disconnected (it closed the connection)", doing, name_));
}

void ServiceConnection::wait_until_read(std::chrono::milliseconds limit) const {
  const int fd = this->fd();
  if (fd < 0) throw DeviceError(DeviceErrorCode::device_gone, fmt::format("{}: the connection is closed", name_));
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  // A device that keeps up reads within a few tens of microseconds: the first moments
  // are spent yielding rather than sleeping, whose wake-up alone would take longer.
  const auto spin_until = started + std::chrono::microseconds(300);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // Bytes sent and not yet read by the other end (on a local socket), or not yet
    // acknowledged by it (over the network).
    std::optional<int> unread = socket_unread_bytes(native(fd));
    if (!unread || *unread <= 0) return;
    if (peer_closed())
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("{} closed its connection before reading what was sent", name_));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      throw DeviceError(DeviceErrorCode::timeout,
                        fmt::format("{} has not read what was sent within {} ms", name_, limit.count()));
    if (now < spin_until) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace velorin::ios
