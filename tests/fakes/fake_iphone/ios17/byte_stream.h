#pragma once
// A blocking, bidirectional byte stream: what every device-side piece of the iOS 17
// stack runs over (the CoreDeviceProxy service connection, a TCP connection inside the
// tunnel, or an in-memory pipe in unit tests). Any thread may call any member; one
// reader and one writer at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace fake_iphone::ios17 {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is available and returns how many were read; 0 at the
  // end of the stream, after a failure, or once the stream was closed.
  virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte; false when the stream is closed or failed.
  virtual bool write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the stream in both directions and wakes a blocked reader or writer.
  virtual void close() = 0;
};

// Reads exactly buffer.size() bytes; false when the stream ends first.
bool read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

inline bool write_text(ByteStream& stream, std::string_view text) {
  return stream.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Two connected in-memory ends: what one writes, the other reads. Closing either end
// ends both directions, as closing a socket does. Writes block while the peer's unread
// bytes exceed `capacity`.
std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> make_stream_pair(
    std::size_t capacity = 1 << 20);

}  // namespace fake_iphone::ios17
