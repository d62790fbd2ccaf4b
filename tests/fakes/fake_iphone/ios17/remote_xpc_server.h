#pragma once
// The device's end of a RemoteXPC connection: HTTP/2 (nghttp2's server session) carrying
// XPC messages on client-opened streams, 1 for the root channel and 3 for the reply
// channel. Headers carry nothing (the host sends empty header blocks), so HTTP message
// rules are switched off; the device answers each stream it writes to with an empty
// HEADERS frame and then DATA frames, never ending a stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fakes/fake_iphone/ios17/byte_stream.h"
#include "fakes/fake_iphone/ios17/xpc.h"

namespace fake_iphone::ios17 {

inline constexpr std::int32_t xpc_root_channel = 1;
inline constexpr std::int32_t xpc_reply_channel = 3;

class RemoteXpcServer {
 public:
  // Called for every whole XPC message, on the thread that runs the server; it may call
  // send().
  using MessageHandler = std::function<void(RemoteXpcServer& server, std::int32_t stream_id, const XpcMessage& message)>;

  RemoteXpcServer(ByteStream& stream, MessageHandler on_message);
  ~RemoteXpcServer();
  RemoteXpcServer(const RemoteXpcServer&) = delete;
  RemoteXpcServer& operator=(const RemoteXpcServer&) = delete;

  // Serves until the host closes the connection or breaks the protocol. Returns an empty
  // text for an orderly end, else what went wrong (after a GOAWAY when HTTP/2 allows it).
  std::string run();

  // Queues a message on a stream the host opened.
  void send(std::int32_t stream_id, const XpcMessage& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_iphone::ios17
