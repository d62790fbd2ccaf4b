/*
 * Wraps a connected socket so that one thread can end what others are waiting for on it. Waits
 * poll the socket together with an eventfd; shut_down() sets a flag, makes the eventfd readable
 * and shuts the socket down. PlainStream builds its reads on wait_readable() followed by
 * receive(), and its writes go through send_all(), which lets one writer at a time onto the
 * socket.
 */
#include "fakes/fake_iphone/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fake_iphone {

namespace {

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  // With no deadline, poll() gets -1 and waits without limit. A deadline 0.3 ms away gives 1, and
  // one already past gives 0, which only checks the descriptors.
  if (!deadline) return -1;
  // Rounded up: poll() must not wake before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

}  // namespace

Connection::Connection(int fd, std::chrono::milliseconds read_timeout)
    : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), read_timeout_(read_timeout) {
  // A client that stops reading must not hold a writer for ever.
  timeval send_timeout{};
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  send_timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  send_timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

Connection::~Connection() {
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::shut_down() {
  // Only the first call goes on. The flag is set before the wake-up, so a woken thread that checks
  // it sees the shutdown.
  if (shut_down_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Nothing reads the eventfd back, so it stays readable and wakes later waits as well as those
    // in progress.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

Connection::Wait Connection::wait_readable(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (shut_down_.load()) return Wait::closed;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::closed;
    }
    if (ready == 0) return Wait::timed_out;
    // Checked before the socket, so a shutdown wins over bytes that are still unread.
    if (wake_fd_ >= 0 && fds[1].revents) return Wait::closed;
    // Hang-ups and errors count as readable too; the recv() that follows reports them.
    if (fds[0].revents) return Wait::readable;
  }
}

long Connection::receive(void* data, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd_, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

std::optional<unsigned char> Connection::peek_byte(std::optional<Clock::time_point> deadline) {
  if (wait_readable(deadline) != Wait::readable) return std::nullopt;
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return std::nullopt;
    return byte;
  }
}

bool Connection::send_all(const void* data, std::size_t size) {
  // Held for the whole buffer, so messages from two threads cannot mix when send() takes only part
  // of one.
  std::lock_guard lock(write_mutex_);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (shut_down_.load()) return false;
    ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Also reached when the send timeout runs out; part of the data may already have gone out.
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool Connection::pause(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  for (;;) {
    if (shut_down_.load()) return false;
    pollfd fd{wake_fd_, POLLIN, 0};
    int ready = ::poll(&fd, wake_fd_ >= 0 ? 1 : 0, poll_timeout_ms(deadline));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) return !shut_down_.load();
    // An interrupted or early wake-up goes round again with the time still left until the same
    // deadline.
    if (Clock::now() >= deadline) return !shut_down_.load();
  }
}

bool PlainStream::read_exact(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::optional<Clock::time_point> deadline;  // none until the first byte has come
  while (size > 0) {
    if (connection_.wait_readable(deadline) != Connection::Wait::readable) return false;
    long got = connection_.receive(bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    // Each chunk renews the limit, so it bounds the gap between chunks and not the whole read. On
    // failure, bytes already received stay consumed.
    deadline = Clock::now() + connection_.read_timeout();
  }
  return true;
}

// Three outcomes: nullopt when nothing came in time, 0 when the stream has ended or failed,
// otherwise the number of bytes read, which may be less than max.
std::optional<std::size_t> PlainStream::read_some(void* data, std::size_t max, std::chrono::milliseconds timeout) {
  switch (connection_.wait_readable(Clock::now() + timeout)) {
    case Connection::Wait::timed_out:
      return std::nullopt;
    case Connection::Wait::closed:
      return 0;
    case Connection::Wait::readable:
      break;
  }
  long got = connection_.receive(data, max);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace fake_iphone
