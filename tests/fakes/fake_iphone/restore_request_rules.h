// The RestoreRequestRules of a personalized developer disk image's build manifest: each
// rule sets flags of a part (EPRO, ESEC) when its conditions on the device hold. Real
// manifests give them to the trust cache and no literal EPRO or ESEC to any part, so a
// client must apply them to every part it asks to be signed. Shared by the bundle
// maker, which writes them, and the signing server, which checks requests by them.
// Any thread.
#pragma once

#include "fakes/fake_iphone/plist.h"

#include <map>
#include <string>

namespace fake_iphone {

// What the rules' conditions ask of a device.
struct DeviceConditions {
  bool production_mode = true;  // ApProductionMode (ApCurrentProductionMode, ApRawProductionMode)
  bool security_mode = true;    // ApSecurityMode (ApRawSecurityMode)
  bool supports_image4 = true;  // ApSupportsImg4 (ApRequiresImage4)
};

// The rules a developer disk image's trust cache carries, as an array of
// {Actions, Conditions}: EPRO follows the production mode and ESEC the security mode
// of an Image4 device (EPRO false for a demoted device in DFU).
Plist developer_image_restore_request_rules();

// The flags the rules set for a device in these conditions ({"EPRO": true, ...}). A
// condition the device does not meet (a demotion policy, DFU) keeps its rule from
// applying; an action of 255 leaves the flag alone.
std::map<std::string, bool> apply_restore_request_rules(plist_t rules, const DeviceConditions& device);

}  // namespace fake_iphone
