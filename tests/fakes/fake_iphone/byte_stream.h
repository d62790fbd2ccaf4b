// The byte stream a device service talks over once a client has connected to its
// port: plaintext, or TLS when the service asks for it. One thread uses a stream;
// close() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace fake_iphone {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads exactly `size` bytes. Waits without limit for the first byte (the wait
  // ends when the connection closes, the device is detached or the fake stops),
  // then at most the fake's read time-out for each further chunk. False when the
  // bytes did not all arrive.
  virtual bool read_exact(void* data, std::size_t size) = 0;

  // Reads what is there, up to `max` bytes, waiting at most `timeout`: the number
  // of bytes read, 0 when the connection has ended, nullopt on time-out.
  virtual std::optional<std::size_t> read_some(void* data, std::size_t max, std::chrono::milliseconds timeout) = 0;

  // Writes all of `data`; false when the connection has ended.
  virtual bool write_all(const void* data, std::size_t size) = 0;

  // Sleeps for `duration`, waking early when the connection is closed; false if it was.
  virtual bool pause(std::chrono::milliseconds duration) = 0;

  // Ends the connection: the client sees it closed.
  virtual void close() = 0;
};

}  // namespace fake_iphone
