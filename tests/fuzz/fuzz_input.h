#pragma once
// What the fuzz targets feed to the code under test: the input as a byte stream that the
// device would send (in pieces whose sizes the input's first bytes choose), and a stream
// that swallows what the client writes.
#include <algorithm>
#include <cstring>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::fuzz {

class InputStream final : public ios::ByteStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void write(std::span<const std::uint8_t>) override {}
  std::size_t read(std::span<std::uint8_t> out, ios::Deadline) override {
    if (pos_ >= size_) throw ios::DeviceError("end of input");
    // Vary the read sizes so partial frames and headers are exercised too.
    const std::size_t piece = 1 + (data_[pos_] % 61) * 17;
    const std::size_t n = std::min({out.size(), size_ - pos_, piece});
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace velorin::fuzz
