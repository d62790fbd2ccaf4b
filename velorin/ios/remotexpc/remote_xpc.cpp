/*
 * Carries XPC messages over two HTTP/2 streams that the constructor opens and primes in a fixed
 * order. Outgoing values get flags and a running id and go to the root stream. Incoming bytes
 * gather in per-stream inboxes; receive() decodes them while the HTTP/2 layer reads, hands out one
 * message per call and empties the reply stream alongside.
 */
#include "velorin/ios/remotexpc/remote_xpc.h"

namespace velorin::ios {

RemoteXpcConnection::RemoteXpcConnection(std::unique_ptr<ByteStream> stream)
    : stream_(std::move(stream)), http_(std::make_unique<Http2Connection>(*stream_)) {
  root_ = http_->open_stream();
  send(xpc::Dictionary{});
  reply_ = http_->open_stream();
  send_raw(root_, xpc::Message{0x0201, 0, std::nullopt});
  send_raw(reply_, xpc::Message{xpc::flags::always_set | xpc::flags::init_handshake, 0, std::nullopt});
}

RemoteXpcConnection::~RemoteXpcConnection() = default;

void RemoteXpcConnection::send_raw(std::int32_t stream_id, const xpc::Message& message) {
  http_->send(stream_id, xpc::encode_message(message));
}

void RemoteXpcConnection::send(const xpc::Value& body, bool wanting_reply) {
  std::uint32_t flags = xpc::flags::always_set;
  const auto* dict = body.get_if<xpc::Dictionary>();
  // An empty dictionary goes without data_present. The constructor's opening message is such a
  // case and takes id 0, so the first message a caller sends has id 1.
  if (!dict || !dict->empty()) flags |= xpc::flags::data_present;
  if (wanting_reply) flags |= xpc::flags::wanting_reply;
  send_raw(root_, xpc::Message{flags, next_root_id_++, body});
}

// Messages on the reply channel are not used here; they are checked and let go so they
// cannot pile up.
void RemoteXpcConnection::drop_reply_channel() {
  Bytes& box = http_->inbox(reply_);
  std::size_t at = 0;
  std::size_t consumed = 0;
  while (xpc::try_decode_message(std::span(box).subspan(at), consumed)) at += consumed;
  box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(at));
}

xpc::Value RemoteXpcConnection::receive(Deadline deadline) {
  std::optional<xpc::Value> found;
  auto take = [&]() {
    drop_reply_channel();
    Bytes& box = http_->inbox(root_);
    std::size_t consumed = 0;
    while (auto message = xpc::try_decode_message(box, consumed)) {
      // The decoded message owns its contents, so its bytes can go now, even if it is then passed
      // over. Later messages stay in the box for the next call.
      box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (!message->body) continue;
      const auto* dict = message->body->get_if<xpc::Dictionary>();
      if (dict && dict->empty()) continue;
      found = std::move(*message->body);
      return true;
    }
    return false;
  };
  if (!http_->wait(take, deadline))
    throw DeviceError(DeviceErrorCode::timeout, "timed out waiting for a RemoteXPC message from the device");
  return std::move(*found);
}

}  // namespace velorin::ios
