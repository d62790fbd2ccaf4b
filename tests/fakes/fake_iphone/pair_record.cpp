/*
 * Builds and reads the two forms of a pairing: the one the device checks hosts against and the
 * plist stored on the host side. A fresh pairing fills both from one set of certificates and IDs,
 * so they match; a client's Pair request yields only the device's form.
 */
#include "fakes/fake_iphone/pair_record.h"

#include "fakes/fake_iphone/certificates.h"

namespace fake_iphone {

HostPairing make_host_pairing(const DeviceConfig& config, const std::string& system_buid) {
  PairingCertificates certificates = make_pairing_certificates();
  HostPairing result;
  // The host ID and escrow bag are generated once here and copied into the record below;
  // generating them again would leave a record the device does not recognise.
  result.pairing.host_id = random_uuid();
  result.pairing.system_buid = system_buid;
  result.pairing.device_certificate = certificates.device_certificate;
  result.pairing.host_certificate = certificates.host_certificate;
  result.pairing.root_certificate = certificates.root_certificate;
  result.pairing.escrow_bag = random_bytes(64);

  Plist record = Plist::dict();
  record.set_data("DeviceCertificate", certificates.device_certificate);
  record.set_data("EscrowBag", result.pairing.escrow_bag);
  record.set_data("HostCertificate", certificates.host_certificate);
  record.set_string("HostID", result.pairing.host_id);
  // The two private keys go into the record only; the device's side holds certificates alone.
  record.set_data("HostPrivateKey", certificates.host_private_key);
  record.set_data("RootCertificate", certificates.root_certificate);
  record.set_data("RootPrivateKey", certificates.root_private_key);
  record.set_string("SystemBUID", system_buid);
  record.set_string("WiFiMACAddress", wifi_address_of(config));
  result.record_xml = record.to_xml();
  return result;
}

std::optional<Pairing> pairing_from_request(const Plist& request_record, const std::string& escrow_bag) {
  Pairing pairing;
  auto host_id = request_record.get_string("HostID");
  auto device_certificate = request_record.get_data("DeviceCertificate");
  auto host_certificate = request_record.get_data("HostCertificate");
  auto root_certificate = request_record.get_data("RootCertificate");
  // SystemBUID is not among the required members: without it the pairing gets an empty one.
  if (!host_id || host_id->empty() || !device_certificate || !host_certificate || !root_certificate) {
    return std::nullopt;
  }
  pairing.host_id = *host_id;
  pairing.system_buid = request_record.get_string("SystemBUID").value_or("");
  pairing.device_certificate = *device_certificate;
  pairing.host_certificate = *host_certificate;
  pairing.root_certificate = *root_certificate;
  pairing.escrow_bag = escrow_bag;
  return pairing;
}

// Bytes that do not parse and a record without a string HostID both give nullopt.
std::optional<std::string> host_id_of_record(const std::string& record) {
  Plist parsed = Plist::parse(record);
  if (!parsed) return std::nullopt;
  return parsed.get_string("HostID");
}

}  // namespace fake_iphone
