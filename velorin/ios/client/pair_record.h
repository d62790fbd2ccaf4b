#pragma once
// The host's pair record for one device, as the multiplexer keeps it, and the making of a
// new one for a device not yet paired: a root key and certificate, a host key and
// certificate signed by the root, and the device's certificate for the public key the
// device sends, signed by the root too (RSA 2048, SHA-256, ten years). Any thread.
#include <optional>
#include <string>
#include <string_view>

#include "velorin/ios/plist_node.h"

namespace velorin::ios {

struct PairRecord {
  std::string host_id;      // the host's id on this device (a UUID)
  std::string system_buid;  // the multiplexer's id of this computer
  // PEM texts.
  std::string device_certificate;
  std::string host_certificate;
  std::string host_private_key;
  std::string root_certificate;
  std::string root_private_key;
  std::string escrow_bag;        // what the device hands back when it pairs; empty when none
  std::string wifi_mac_address;  // empty when the device reported none
};

// Reads a pair record (an XML or binary property list); nullopt when it is not a
// dictionary. Fields the record lacks stay empty.
std::optional<PairRecord> parse_pair_record(std::string_view bytes);

// The record as an XML property list, everything in it.
std::string pair_record_xml(const PairRecord& record);

// The part of the record a Pair request carries: the certificates and the ids, never the
// private keys.
PlistNode pair_request_record(const PairRecord& record);

// A new record for the device with this public key (PEM, PKCS#1 or SubjectPublicKeyInfo).
// Throws DeviceError when the key cannot be read or the certificates cannot be made.
PairRecord generate_pair_record(std::string_view device_public_key_pem, std::string host_id,
                                std::string system_buid);

// A new random host id: an upper-case UUID (version 4).
std::string generate_host_id();

}  // namespace velorin::ios
