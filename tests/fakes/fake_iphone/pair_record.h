// Pair records: the one usbmuxd keeps for a host and device (HostID, SystemBUID,
// the root, host and device certificates, the host's keys, EscrowBag, Wi-Fi
// address), and the host's half of it that a Pair request carries.
#pragma once

#include "fakes/fake_iphone/device.h"
#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"

#include <optional>
#include <string>

namespace fake_iphone {

struct HostPairing {
  Pairing pairing;          // what the device remembers
  std::string record_xml;   // what usbmuxd's ReadPairRecord returns
};

// A fresh pairing of this host (`system_buid`) with the device, as a successful
// "Trust This Computer?" produces it.
HostPairing make_host_pairing(const DeviceConfig& config, const std::string& system_buid);

// The pairing a Pair or ValidatePair request describes (its "PairRecord"); nullopt
// when the HostID or a certificate is missing.
std::optional<Pairing> pairing_from_request(const Plist& request_record, const std::string& escrow_bag);

// The HostID inside stored pair record bytes (XML or binary plist).
std::optional<std::string> host_id_of_record(const std::string& record);

}  // namespace fake_iphone
