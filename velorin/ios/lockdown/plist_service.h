#pragma once
// PlistChannel over a service connection started on a lockdown session, and the framing
// every plist service (lockdown itself too) uses: a 4-byte big-endian length, then the
// property list (sent as XML; either form is read).
#include <cstdint>
#include <memory>
#include <string>

#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/plist_channel.h"

namespace velorin::ios {

// A message larger than this is not one any plist service sends.
inline constexpr std::uint32_t max_plist_message_bytes = 64u * 1024u * 1024u;

// The framed XML form of a message; empty when the tree cannot be written.
std::string frame_plist_message(plist_t message);
// The body length a frame's 4-byte head announces.
std::uint32_t plist_frame_length(const unsigned char head[4]);

class PlistService final : public PlistChannel {
 public:
  PlistService(DeviceHandle device, const ServiceEndpoint& service, std::string name)
      : connection_(std::move(device), service, std::move(name)) {}

  void send(plist_t message) override;
  PlistNode receive(unsigned int timeout_ms) override;
  void send_bytes(std::string_view bytes) override { connection_.send_all(bytes); }

 private:
  ServiceConnection connection_;
};

}  // namespace velorin::ios
