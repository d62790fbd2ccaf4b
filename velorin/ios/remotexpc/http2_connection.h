#pragma once
// An HTTP/2 client connection (nghttp2) as RemoteXPC uses it: long-lived streams opened
// with an empty HEADERS frame and DATA in both directions, no HTTP requests or responses.
// Frames go out in the order they are submitted. A protocol error, GOAWAY or a reset of a
// stream in use is a DeviceError with its text; buffered data per stream is capped.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

class Http2Connection {
 public:
  // Sends the connection preface, our SETTINGS and a connection window update.
  explicit Http2Connection(ByteStream& stream);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Opens the next client stream (1, 3, 5, ...) with an empty HEADERS frame.
  std::int32_t open_stream();
  // Sends data on an open stream, in DATA frames within the device's flow-control window.
  void send(std::int32_t stream_id, std::span<const std::uint8_t> data);
  // The bytes received on the stream and not yet taken; the caller erases what it used.
  Bytes& inbox(std::int32_t stream_id);
  // Reads and handles frames until done() holds (true) or the deadline passes (false).
  bool wait(const std::function<bool()>& done, Deadline deadline);

  // The largest amount of data buffered for one stream before the connection fails.
  static constexpr std::size_t max_inbox = 8 * 1024 * 1024;

  // Feeds raw bytes from the device to the session, as reading does (for tests and
  // fuzzing). Throws DeviceError on a protocol error.
  void feed(std::span<const std::uint8_t> bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::ios
