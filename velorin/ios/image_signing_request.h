#pragma once
// The signing request for a personalized developer image, as Apple's signing server takes
// it: the device's identifiers (its "Ap,*" ones among them) and nonce, and each trusted
// part of the image's build identity with its digest and the flags its RestoreRequestRules
// give for this device; nothing about the host or the user. Blocking.
#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <string>

#include "velorin/ios/image_mounter.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

// What a RestoreRequestRules condition is read against. A developer image is personalized
// for a production, secure, Image4 device; demotion and DFU are never the case here, so a
// rule that asks for them never applies.
struct PersonalizationConditions {
  bool production_mode = true;  // ApRawProductionMode, ApCurrentProductionMode
  bool security_mode = true;    // ApRawSecurityMode
  bool supports_image4 = true;  // ApRequiresImage4
};

// The request for the manifest's build identity whose ApBoardID and ApChipID are the
// device's. A part's flags come from its own RestoreRequestRules, or, for a part that has
// none (the image itself), from those of the identity's LoadableTrustCache. Throws
// DeviceError no_image_fits when the manifest has no build for this device, and protocol
// when the device's identifiers lack its ECID.
PlistNode build_signing_request(plist_t build_manifest, const PersonalizationIdentifiers& device,
                                const std::string& nonce, const PersonalizationConditions& conditions = {});

// The ticket in a signing server's answer ("STATUS=0&MESSAGE=...&REQUEST_STRING=<plist>").
// Throws DeviceError signing_refused ("The signing server refused the image (status 94:
// <its message>)") when it did not sign, and protocol when the answer cannot be read.
std::string ticket_from_signing_reply(const std::string& body);

// POSTs the request to <signing_url>/TSS/controller?action=2 and returns the ticket.
// Throws DeviceError signing_refused: refused (also with an HTTP status other than 2xx,
// which is an answer), or "The signing server could not be reached: <why>".
std::string request_image_ticket(const std::string& signing_url, plist_t request);

}  // namespace velorin::ios
