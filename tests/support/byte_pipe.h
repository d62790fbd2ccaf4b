#pragma once
// Two connected in-memory byte streams: what one end writes, the other reads. Either end
// may be used from its own thread. Closing an end (or destroying it) makes the other's
// reads fail once the written bytes are read, as a closed connection does.
#include <memory>
#include <utility>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::tests {

class PipeEnd : public ios::ByteStream {
 public:
  virtual void close() = 0;
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_byte_pipe();

}  // namespace velorin::tests
