#pragma once
// A ByteStream over a connected socket; the stream owns the descriptor. close() shuts the
// socket down, which wakes a thread blocked reading or writing it.
#include <atomic>

#include "fakes/fake_iphone/ios17/byte_stream.h"

namespace fake_iphone::ios17 {

class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  std::size_t read_some(std::span<std::uint8_t> buffer) override;
  bool write_all(std::span<const std::uint8_t> data) override;
  void close() override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace fake_iphone::ios17
