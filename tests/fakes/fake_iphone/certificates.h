// Keys and certificates of the fake devices, made with OpenSSL the way a real
// pairing makes them, and signed provisioning profiles for tests. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace fake_iphone {

// The PEM texts of one pairing between a host and a device: the host's root CA and
// host certificate with their private keys, and the device certificate the root
// issued over the device's public key.
struct PairingCertificates {
  std::string root_certificate;
  std::string root_private_key;
  std::string host_certificate;
  std::string host_private_key;
  std::string device_certificate;
};

// The device key pair. RSA key generation is slow, so every fake device of a
// process holds the same one (its certificates are still made per pairing).
const std::string& device_private_key_pem();
// PKCS#1 "RSA PUBLIC KEY" PEM, as lockdownd reports DevicePublicKey.
const std::string& device_public_key_pem();

PairingCertificates make_pairing_certificates();

// An upper-case UUID, as HostID, SystemBUID and session ids are written.
std::string random_uuid();
std::string random_bytes(std::size_t count);

// The payload of a provisioning profile; empty or zero fields take the defaults noted.
struct ProvisioningProfileFields {
  std::string name = "iOS Team Provisioning Profile: *";
  std::string uuid;  // empty: a random one, lower-case as profiles carry it
  std::string app_id_name = "Example App";
  std::string bundle_id = "com.example.app";
  std::string team_id = "ABCDE12345";
  std::string team_name = "Example Team";
  std::chrono::system_clock::time_point creation_date{};    // epoch: now
  std::chrono::system_clock::time_point expiration_date{};  // epoch: creation + 7 days
  std::vector<std::string> provisioned_devices;
};

// A .mobileprovision file: the profile's XML plist inside CMS SignedData (DER).
std::string make_provisioning_profile(const ProvisioningProfileFields& fields);
// Wraps any XML plist text as a signed profile.
std::string sign_provisioning_profile(const std::string& plist_xml);

}  // namespace fake_iphone
