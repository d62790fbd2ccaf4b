#include "velorin/ios/tunnel/byte_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velorin::ios {

void read_exact(ByteStream& stream, std::span<std::uint8_t> out, Deadline deadline, const char* what) {
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = stream.read(out.subspan(got), deadline);
    if (n == 0) throw DeviceError(DeviceErrorCode::timeout, std::string("timed out waiting for ") + what);
    got += n;
  }
}

bool wait_fd(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) throw DeviceError(std::string("waiting on the connection failed: ") + std::strerror(errno));
    if (r == 0 && left == 0) return false;
    if (r == 0 && SteadyClock::now() >= deadline) return false;
  }
}

FdStream::FdStream(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FdStream::write(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd_, POLLOUT, deadline_in(std::chrono::seconds(30))))
        throw DeviceError(DeviceErrorCode::timeout, "timed out writing to the device connection");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    throw DeviceError(std::string("writing to the device connection failed: ") +
                      (n < 0 ? std::strerror(errno) : "nothing written"));
  }
}

std::size_t FdStream::read(std::span<std::uint8_t> out, Deadline deadline) {
  if (out.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw DeviceError(DeviceErrorCode::device_gone, "the device closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw DeviceError(std::string("reading from the device connection failed: ") + std::strerror(errno));
    if (!wait_fd(fd_, POLLIN, deadline)) return 0;
  }
}

}  // namespace velorin::ios
