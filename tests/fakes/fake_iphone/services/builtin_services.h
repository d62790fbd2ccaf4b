// The services every fake device offers out of the box, defined through the same
// ServiceDefinition interface as any added service.
#pragma once

#include "fakes/fake_iphone/service.h"

namespace fake_iphone {

// com.apple.dt.simulatelocation: a big-endian uint32 command, 0 = set followed by
// the latitude and longitude as length-prefixed (big-endian uint32) strings,
// 1 = clear. No answers. Offered before iOS 17 (which has no such lockdown service)
// and not when Developer Mode is reported off.
ServiceDefinition simulate_location_service();

// com.apple.misagent: framed plists; CopyAll / Copy answer {Payload: [profile
// data...], Status: 0}; Install adds a profile and Remove removes one by UUID.
ServiceDefinition misagent_service();

}  // namespace fake_iphone
