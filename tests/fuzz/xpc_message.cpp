// XPC messages and objects from the device, and the discovery handshake they carry.
#include "fuzz_input.h"
#include "velorin/ios/remotexpc/rsd.h"
#include "velorin/ios/remotexpc/xpc.h"

using namespace velorin::ios;

// Decodes messages laid end to end, moving on by the consumed count, and tries each body as a
// handshake; the inner catch lets the loop outlive a refused body. The whole input is then decoded
// as one object and encoded again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  try {
    std::size_t consumed = 0;
    while (auto m = xpc::try_decode_message(input, consumed)) {
      if (m->body) {
        try {
          parse_rsd_handshake(*m->body);
        } catch (const DeviceError&) {
        }
      }
      input = input.subspan(consumed);
    }
  } catch (const DeviceError&) {
  }
  try {
    xpc::Value v = xpc::decode_object(std::span(data, size));
    xpc::encode_object(v);
  } catch (const DeviceError&) {
  }
  return 0;
}
