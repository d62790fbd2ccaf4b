/*
 * Blocking socket calls stand behind the stream: a read of zero bytes covers the peer's end, an
 * error and a local close alike, and calls interrupted by a signal are retried.
 */
#include "fakes/fake_iphone/ios17/socket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fake_iphone::ios17 {

SocketStream::~SocketStream() {
  close();
  ::close(fd_);
}

std::size_t SocketStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || closed_) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool SocketStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_) return false;
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SocketStream::close() {
  // Only the first caller shuts the socket down. The descriptor stays open until the destructor,
  // so its number can't be reused under a blocked thread.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace fake_iphone::ios17
