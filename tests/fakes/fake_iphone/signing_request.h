// What the fake signing server decides about one personalization request (the XML
// plist a client POSTs), as strictly as Apple's server as far as the public clients
// record it. A request is signed when it carries:
//  - "@ApImg4Ticket": true, ApECID, ApChipID, ApBoardID, ApSecurityDomain and a
//    non-empty ApNonce (without them: status 100, the request cannot be read);
//  - ApProductionMode and ApSecurityMode, the device's conditions;
//  - the "Ap,*" identifiers a device of its chip reports with its personalization
//    identifiers (ap_personalization_identifiers());
//  - at least one part (a dictionary with a Digest), every part carrying the EPRO and
//    ESEC the manifest's RestoreRequestRules set for those conditions (EPRO =
//    ApProductionMode, ESEC = ApSecurityMode for an Image4 device). A client that copies
//    only a manifest's literal flags, which current manifests no longer carry, sends
//    none or false ones.
// Without the last three Apple answers status 94, "This device isn't eligible for the
// requested build."; the decision also says why, for the fake's own reports.
// Any thread.
#pragma once

#include "fakes/fake_iphone/image_signing.h"

#include <string>
#include <string_view>

namespace fake_iphone {

inline constexpr int kSigningStatusOk = 0;
inline constexpr int kSigningStatusNotEligible = 94;
inline constexpr int kSigningStatusMalformed = 100;
inline constexpr char kNotEligibleMessage[] = "This device isn't eligible for the requested build.";

struct SigningDecision {
  int status = kSigningStatusOk;
  std::string message;              // the answer's MESSAGE ("SUCCESS" when signed)
  std::string reason;               // why it was refused, in the fake's words
  PersonalizationTicket ticket;     // what to sign, when status is 0
};

SigningDecision decide_signing_request(std::string_view body);

// The answer body for a decision: "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>" with
// the ticket under `key`, or "STATUS=n&MESSAGE=text" without a REQUEST_STRING.
std::string signing_answer(const SigningDecision& decision, std::string_view key);

}  // namespace fake_iphone
