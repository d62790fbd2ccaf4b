// One accepted socket (UNIX or TCP) and the plaintext stream over it. shut_down()
// may be called from any thread and wakes every wait on the connection, which is
// how detaching a device and stopping the fake end what is served on it.
#pragma once

#include "fakes/fake_iphone/byte_stream.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace fake_iphone {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // Takes ownership of the connected socket `fd`.
  Connection(int fd, std::chrono::milliseconds read_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

  void shut_down();
  bool is_shut_down() const { return shut_down_.load(); }

  enum class Wait { readable, closed, timed_out };
  // Waits until bytes (or the peer's end of stream) can be read, up to `deadline`.
  Wait wait_readable(std::optional<Clock::time_point> deadline);
  // One recv() after wait_readable() said readable: bytes read, 0 at end of stream, -1 on error.
  long receive(void* data, std::size_t size);
  // Looks at the next byte without taking it; nullopt at end of stream.
  std::optional<unsigned char> peek_byte(std::optional<Clock::time_point> deadline);
  // Sends everything (never raises SIGPIPE); false when the peer is gone.
  bool send_all(const void* data, std::size_t size);
  bool pause(std::chrono::milliseconds duration);

 private:
  int fd_;
  int wake_fd_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> shut_down_{false};
  std::mutex write_mutex_;
};

// The plaintext stream over a connection.
class PlainStream : public ByteStream {
 public:
  explicit PlainStream(Connection& connection) : connection_(connection) {}
  bool read_exact(void* data, std::size_t size) override;
  std::optional<std::size_t> read_some(void* data, std::size_t max, std::chrono::milliseconds timeout) override;
  bool write_all(const void* data, std::size_t size) override { return connection_.send_all(data, size); }
  bool pause(std::chrono::milliseconds duration) override { return connection_.pause(duration); }
  void close() override { connection_.shut_down(); }

 private:
  Connection& connection_;
};

}  // namespace fake_iphone
