/*
 * Turns a non-blocking descriptor into a stream whose calls block up to a limit. Reads and writes
 * try the system call first and wait in wait_fd only when it would block, then try again. Small
 * per-platform helpers hide the differences between Winsock and POSIX, so the loops below them are
 * shared. A read result of 0 means the deadline passed; a closed or failed connection is reported
 * by exception.
 */
#include "velorin/ios/tunnel/byte_stream.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velorin::ios {
namespace {

#if defined(_WIN32)
using IoSize = int;
int last_error() { return ::WSAGetLastError(); }
bool interrupted(int e) { return e == WSAEINTR; }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
std::string error_text(int code) { return "socket error " + std::to_string(code); }
int poll_one(NativeSocket fd, WaitFor what, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), static_cast<short>(what == WaitFor::read ? POLLIN : POLLOUT), 0};
  return ::WSAPoll(&p, 1, timeout_ms);
}
#else
using IoSize = ssize_t;
int last_error() { return errno; }
bool interrupted(int e) { return e == EINTR; }
// POSIX allows the two codes to differ, so both are tested.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
std::string error_text(int code) { return std::strerror(code); }
int poll_one(NativeSocket fd, WaitFor what, int timeout_ms) {
  pollfd p{static_cast<int>(fd), static_cast<short>(what == WaitFor::read ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, timeout_ms);
}
#endif

// One send on a socket, or a write on another descriptor (POSIX); a device that has gone
// fails the send instead of ending the process.
IoSize send_some(NativeSocket fd, const std::uint8_t* data, std::size_t size) {
#if defined(_WIN32)
  // Winsock takes the length as an int, so one call is capped at 1 GiB; FdStream::write loops over
  // the rest.
  return ::send(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(data),
                static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
#else
  IoSize n = ::send(static_cast<int>(fd), data, size, MSG_NOSIGNAL);
  // ENOTSOCK means the descriptor is something else, such as a pipe end, which send cannot serve.
  if (n < 0 && errno == ENOTSOCK) n = ::write(static_cast<int>(fd), data, size);
  return n;
#endif
}

IoSize receive_some(NativeSocket fd, std::uint8_t* out, std::size_t size) {
#if defined(_WIN32)
  return ::recv(static_cast<SOCKET>(fd), reinterpret_cast<char*>(out),
                static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
#else
  return ::read(static_cast<int>(fd), out, size);
#endif
}

}  // namespace

// The deadline is a point in time, so it bounds the whole loop and not each read. After a timeout
// the bytes already taken are gone from the stream and their number is not reported, so the caller
// cannot resume. An empty span returns without reading.
void read_exact(ByteStream& stream, std::span<std::uint8_t> out, Deadline deadline, const char* what) {
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = stream.read(out.subspan(got), deadline);
    if (n == 0) throw DeviceError(DeviceErrorCode::timeout, std::string("timed out waiting for ") + what);
    got += n;
  }
}

bool wait_fd(NativeSocket fd, WaitFor what, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A deadline already passed still gets one poll with zero timeout, so a descriptor that is
    // ready counts as ready.
    if (left < 0) left = 0;
    // One poll lasts at most a minute, which also keeps the value within an int; a 150 s wait
    // becomes polls of 60, 60 and 30 s.
    int r = poll_one(fd, what, static_cast<int>(std::min<long long>(left, 60'000)));
    // Poll also reports errors and hang-ups this way; the read or write that follows brings out
    // the actual failure.
    if (r > 0) return true;
    if (r < 0) {
      const int e = last_error();
      if (!interrupted(e)) throw DeviceError("waiting on the connection failed: " + error_text(e));
    }
    if (r == 0 && left == 0) return false;
    if (r == 0 && SteadyClock::now() >= deadline) return false;
  }
}

void set_non_blocking(NativeSocket fd) {
#if defined(_WIN32)
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
#else
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL, 0);
  if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
#endif
}

// The non-blocking mode is set even when the descriptor is not owned, so its owner sees the change
// too.
FdStream::FdStream(NativeSocket fd, bool owned) : fd_(fd), owned_(owned) { set_non_blocking(fd_); }

FdStream::~FdStream() {
  if (!owned_ || fd_ == invalid_native_socket) return;
#if defined(_WIN32)
  ::closesocket(static_cast<SOCKET>(fd_));
#else
  ::close(static_cast<int>(fd_));
#endif
}

void FdStream::write(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    IoSize n = send_some(fd_, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // Fetched before any other call can overwrite the error code. It has no meaning when n is 0.
    const int e = n < 0 ? last_error() : 0;
    if (n < 0 && would_block(e)) {
      // The 30 seconds apply to each wait and start again after progress, so a slow but moving
      // transfer is not cut off. On a timeout part of the data may already have been sent.
      if (!wait_fd(fd_, WaitFor::write, deadline_in(std::chrono::seconds(30))))
        throw DeviceError(DeviceErrorCode::timeout, "timed out writing to the device connection");
      continue;
    }
    if (n < 0 && interrupted(e)) continue;
    throw DeviceError(std::string("writing to the device connection failed: ") +
                      (n < 0 ? error_text(e) : "nothing written"));
  }
}

std::size_t FdStream::read(std::span<std::uint8_t> out, Deadline deadline) {
  // A zero-length receive would return 0 and be taken for a closed connection below.
  if (out.empty()) return 0;
  for (;;) {
    IoSize n = receive_some(fd_, out.data(), out.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw DeviceError(DeviceErrorCode::device_gone, "the device closed the connection");
    const int e = last_error();
    if (interrupted(e)) continue;
    if (!would_block(e)) throw DeviceError("reading from the device connection failed: " + error_text(e));
    if (!wait_fd(fd_, WaitFor::read, deadline)) return 0;
  }
}

}  // namespace velorin::ios
