// The services every fake device offers out of the box, defined through the same
// ServiceDefinition interface as any added service.
#pragma once

#include "fakes/fake_iphone/service.h"

namespace fake_iphone {

// com.apple.dt.simulatelocation: a big-endian uint32 command, 0 = set followed by
// the latitude and longitude as length-prefixed (big-endian uint32) strings,
// 1 = clear. No answers. Offered before iOS 17 (which has no such lockdown service),
// only while the developer disk image is mounted, and not when Developer Mode is
// reported off.
ServiceDefinition simulate_location_service();

// com.apple.misagent: framed plists; CopyAll / Copy answer {Payload: [profile
// data...], Status: 0}; Install adds a profile and Remove removes one by UUID.
ServiceDefinition misagent_service();

// com.apple.mobile.mobile_image_mounter: framed plists, each request a "Command".
// LookupImage and CopyDevices list the mounted developer disk image; ReceiveBytes
// takes an image upload (ReceiveBytesAck, the bytes, Complete); MountImage mounts the
// uploaded image: a "Developer" image before iOS 17 with the signature made for it, a
// "Personalized" image from iOS 17 with a ticket for this device's identifiers and
// current nonce (ImageSignature) and a trust cache (ImageTrustCache), both checked
// under `signing_key` (image_signing.h); UnmountImage; QueryDeveloperModeStatus,
// QueryNonce, QueryPersonalizationIdentifiers, QueryPersonalizationManifest (the
// ticket of an image mounted since the last boot, found by the image's SHA-384; when
// there is none the device answers an error and hangs up) and
// RollPersonalizationNonce; Hangup. Refusals carry the device's keys and words:
// "DeviceLocked", "ImageMountFailed" with a DetailedError saying why, "UnknownCommand".
ServiceDefinition mobile_image_mounter_service(std::string signing_key);

}  // namespace fake_iphone
