// HTTP/2 frames from the device, through nghttp2, into the RemoteXPC channels.
#include "fuzz_input.h"
#include "velorin/ios/remotexpc/remote_xpc.h"

using namespace velorin::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    RemoteXpcConnection connection(std::make_unique<velorin::fuzz::InputStream>(data, size));
    for (int i = 0; i < 8; ++i) connection.receive(deadline_in(std::chrono::seconds(1)));
  } catch (const DeviceError&) {
  }
  return 0;
}
