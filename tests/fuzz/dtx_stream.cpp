// DTX fragments, messages and their arguments from the device.
#include "fuzz_input.h"
#include "velorin/ios/dtx/dtx_message.h"

using namespace velorin::ios;

// Reads the input as a message stream, encoding each message again, then as one argument block.
// InputStream throws DeviceError when its bytes run out, which ends only the first part.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velorin::fuzz::InputStream stream(data, size);
  dtx::MessageReader reader(stream);
  try {
    while (auto m = reader.next(deadline_in(std::chrono::seconds(1)))) dtx::encode_message(*m);
  } catch (const DeviceError&) {
  }
  try {
    dtx::decode_aux(std::span(data, size));
  } catch (const DeviceError&) {
  }
  return 0;
}
