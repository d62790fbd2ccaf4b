// The tunnel handshake answer and the packet framing that follows it.
#include "fuzz_input.h"
#include "velorin/ios/tunnel/cdtunnel.h"

using namespace velorin::ios;

// Puts the same input through the handshake parser, the handshake exchange and the packet loop.
// Each part has its own try block and starts from the first byte, so a DeviceError in one leaves
// the others to run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    parse_tunnel_handshake_response(std::span(data, size));
  } catch (const DeviceError&) {
  }
  auto stream = std::make_shared<velorin::fuzz::InputStream>(data, size);
  try {
    exchange_tunnel_handshake(*stream, 1280, deadline_in(std::chrono::seconds(1)));
  } catch (const DeviceError&) {
  }
  TunnelLink link(std::make_shared<velorin::fuzz::InputStream>(data, size));
  try {
    while (link.receive_packet(deadline_in(std::chrono::seconds(1)))) {
    }
  } catch (const DeviceError&) {
  }
  return 0;
}
