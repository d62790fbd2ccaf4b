#pragma once
// A RemoteXPC connection: XPC messages over HTTP/2, the root channel on stream 1 and the
// reply channel on stream 3, opened in the order the device checks.
#include <memory>

#include "velorin/ios/remotexpc/http2_connection.h"
#include "velorin/ios/remotexpc/xpc.h"

namespace velorin::ios {

class RemoteXpcConnection {
 public:
  // Takes the stream and opens both channels: HEADERS 1, an empty dictionary on 1,
  // HEADERS 3, the 0x201 message on 1, then the handshake-init message on 3.
  explicit RemoteXpcConnection(std::unique_ptr<ByteStream> stream);
  ~RemoteXpcConnection();

  // Sends a dictionary on the root channel.
  void send(const xpc::Value& body, bool wanting_reply = false);
  // The next message on the root channel that carries a non-empty body. Throws
  // DeviceError when the deadline passes or the device sends something malformed.
  xpc::Value receive(Deadline deadline);

 private:
  void send_raw(std::int32_t stream_id, const xpc::Message& message);
  void drop_reply_channel();

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<Http2Connection> http_;
  std::int32_t root_ = 0;
  std::int32_t reply_ = 0;
  std::uint64_t next_root_id_ = 0;
};

}  // namespace velorin::ios
