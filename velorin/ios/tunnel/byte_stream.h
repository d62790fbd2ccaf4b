#pragma once
// The byte stream every layer of the iOS 17 route is written against: the TLS service
// connection that carries the tunnel, a TCP connection inside the tunnel, or an in-memory
// peer in a test. Blocking, with a deadline per call; one thread at a time per stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velorin/ios/device_error.h"
#include "velorin/ios/device_socket.h"

namespace velorin::ios {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds timeout) { return SteadyClock::now() + timeout; }

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes every byte. Throws DeviceError when the stream is broken.
  virtual void write(std::span<const std::uint8_t> data) = 0;
  // Reads between 1 and out.size() bytes; returns 0 when the deadline passes first. Throws
  // DeviceError at the end of the stream or on a failure.
  virtual std::size_t read(std::span<std::uint8_t> out, Deadline deadline) = 0;
};

// Reads exactly out.size() bytes. Throws DeviceError naming `what` when the deadline
// passes first, and passes on the stream's own failures.
void read_exact(ByteStream& stream, std::span<std::uint8_t> out, Deadline deadline, const char* what);

// A connected socket (or, on POSIX, a pipe end), owned and closed by the stream unless it
// is told that its owner closes it. The stream makes it non-blocking.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(NativeSocket fd, bool owned = true);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  void write(std::span<const std::uint8_t> data) override;
  std::size_t read(std::span<std::uint8_t> out, Deadline deadline) override;
  NativeSocket fd() const { return fd_; }

 private:
  NativeSocket fd_;
  bool owned_;
};

enum class WaitFor { read, write };

// Waits until fd is readable or writable or the deadline passes; returns false on the
// deadline. On Windows fd is a socket; on POSIX any descriptor.
bool wait_fd(NativeSocket fd, WaitFor what, Deadline deadline);

// Makes a socket's reads and writes return at once when they cannot go on.
void set_non_blocking(NativeSocket fd);

}  // namespace velorin::ios
