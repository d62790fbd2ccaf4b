// NSKeyedArchiver archives from the device (binary property lists read by libplist).
#include "velorin/ios/dtx/keyed_archive.h"

using namespace velorin::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    dtx::NsValue v = dtx::unarchive(std::span(data, size));
    dtx::describe(v);
  } catch (const DeviceError&) {
  }
  return 0;
}
