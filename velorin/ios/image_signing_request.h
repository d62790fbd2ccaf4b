#pragma once
// The signing request for a personalized developer image, as Apple's signing server takes
// it: the device's identifiers and nonce and the digests of the image's trusted parts from
// the bundle's build manifest, and nothing else about the host or the user. Blocking.
#include <plist/plist.h>

#include <string>

#include "velorin/ios/image_mounter.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

// The request for the manifest's build identity whose ApBoardID and ApChipID are the
// device's. Throws DeviceError no_image_fits when the manifest has none for this device.
PlistNode build_signing_request(plist_t build_manifest, const PersonalizationIdentifiers& device,
                                const std::string& nonce);

// The ticket in a signing server's answer ("STATUS=0&MESSAGE=...&REQUEST_STRING=<plist>").
// Throws DeviceError signing_refused with the server's message when it did not sign, and
// protocol when the answer cannot be read.
std::string ticket_from_signing_reply(const std::string& body);

// POSTs the request to <signing_url>/TSS/controller?action=2 and returns the ticket.
// Throws DeviceError: signing_refused (refused, or the server could not be reached).
std::string request_image_ticket(const std::string& signing_url, plist_t request);

}  // namespace velorin::ios
