#pragma once
// The developer tools service (com.apple.instruments.dtservicehub) over one connection:
// DTX with the capabilities exchange, channels opened with
// _requestChannelWithCode:identifier:, and the location simulation channel with
// simulateLocationWithLatitude:longitude: and stopLocationSimulation.
#include <cstddef>
#include <string>

#include "fakes/fake_iphone/ios17/byte_stream.h"

namespace fake_iphone::ios17 {

inline constexpr char location_simulation_channel[] = "com.apple.instruments.server.services.LocationSimulation";

// What the service needs of the device. Called on the connection's thread.
class DvtDevice {
 public:
  virtual ~DvtDevice() = default;
  // False refuses a request for the location simulation channel.
  virtual bool location_channel_allowed() = 0;
  virtual void location_channel_opened() = 0;
  // A set or clear to apply; may block (a slow device). False when the device ends the
  // connection instead of answering.
  virtual bool location_set(double latitude, double longitude) = 0;
  virtual bool location_cleared() = 0;
};

struct DvtOptions {
  // Device messages with a larger body are sent in fragments (0: never).
  std::size_t max_fragment_body = 0;
};

// Serves one connection until the host closes it. The device publishes its capabilities
// as soon as the connection opens. Returns an empty text for an orderly end, else what
// the host got wrong.
std::string serve_dvt(ByteStream& stream, DvtDevice& device, const DvtOptions& options = {});

}  // namespace fake_iphone::ios17
