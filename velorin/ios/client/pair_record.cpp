/*
 * Makes, reads and writes the keys, certificates and ids that tie a host to a device.
 * generate_pair_record decodes the device's key, creates a root and a host key, and has
 * make_certificate sign all three certificates with the root key; the results leave as PEM text in
 * a PairRecord. OpenSSL objects are held by unique_ptr aliases, and failures that are checked end
 * in fail(), which throws DeviceError. pair_record_xml starts from the dictionary of
 * pair_request_record and adds the rest, so a field added to the request also reaches the stored
 * form.
 */
#include "velorin/ios/client/pair_record.h"

#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "velorin/ios/device_error.h"

namespace velorin::ios {
namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidDays = 3650;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error in OpenSSL's per-thread queue and clears the others, so a later failure
// does not pick up a stale reason. An empty queue gives code 0 and keeps the default text.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string detail = "no further detail";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    detail = buf;
  }
  throw DeviceError(fmt::format("pairing: {}: {}", what, detail));
}

// The data pointer leads into the BIO's own buffer, so the text is copied out while the BIO is
// still alive. An empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Key new_rsa_key() {
  Key key(EVP_RSA_gen(kKeyBits));
  if (!key) fail("generating a key failed");
  return key;
}

Key read_public_key(std::string_view pem) {
  EVP_PKEY* raw = nullptr;
  // The null structure name leaves the decoder free to accept PKCS#1 as well as
  // SubjectPublicKeyInfo; a successful decode stores the new key in raw.
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (!ctx) fail("reading the device's public key failed");
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t left = pem.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &data, &left) == 1;
  // The context has no owning wrapper, so it is freed before the checks below, which may throw.
  // The key is wrapped first too, so it is released on either path.
  OSSL_DECODER_CTX_free(ctx);
  Key key(raw);
  if (!ok || !key) fail("the device's public key is not an RSA key in PEM form");
  return key;
}

// The value is in OpenSSL's configuration syntax. "hash" is worked out from the certificate's
// public key, so X509_set_pubkey has to come before this call.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("a certificate extension could not be made");
  // X509_add_ext stores a copy, -1 meaning at the end, so the extension made here is freed whether
  // or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) fail("a certificate extension could not be added");
}

// A version 3 certificate for `subject_key`, signed with `signing_key`. The device's own
// certificates carry no names, and neither do these.
Cert make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signing_key, X509* issuer, bool ca, bool key_id) {
  Cert cert(X509_new());
  if (!cert) fail("a certificate could not be made");
  // The version field counts from zero: 2 stands for version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("a certificate's key could not be set");
  // Without an issuer the certificate stands as its own, which is how the self-signed root is
  // made.
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (key_id) add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!ca) add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, so success is a positive number rather than 1.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) fail("signing a certificate failed");
  return cert;
}

std::string certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing a certificate failed");
  return bio_text(bio.get());
}

// With no cipher given, the key is written as unencrypted PKCS#8 PEM, which reads back without a
// passphrase.
std::string private_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("writing a key failed");
  return bio_text(bio.get());
}

// The node still belongs to the dictionary and is not freed here. A missing key and a value that
// yields no bytes both come back as an empty string.
std::string text_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  return node ? plist_bytes(node).value_or(std::string()) : std::string();
}

// An empty value leaves its key out, the counterpart of text_of, which reads a missing key as
// empty. The dictionary takes ownership of the new node.
void set_data(plist_t dict, const char* key, const std::string& value) {
  if (!value.empty()) plist_dict_set_item(dict, key, plist_new_data(value.data(), value.size()));
}

void set_string(plist_t dict, const char* key, const std::string& value) {
  if (!value.empty()) plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

}  // namespace

std::optional<PairRecord> parse_pair_record(std::string_view bytes) {
  PlistNode root = parse_plist(bytes);
  // A dictionary is all that is asked for: one with none of the known keys still gives a record,
  // with empty fields, so callers must check the fields they need.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  PairRecord record;
  record.host_id = text_of(root.get(), "HostID");
  record.system_buid = text_of(root.get(), "SystemBUID");
  record.device_certificate = text_of(root.get(), "DeviceCertificate");
  record.host_certificate = text_of(root.get(), "HostCertificate");
  record.host_private_key = text_of(root.get(), "HostPrivateKey");
  record.root_certificate = text_of(root.get(), "RootCertificate");
  record.root_private_key = text_of(root.get(), "RootPrivateKey");
  record.escrow_bag = text_of(root.get(), "EscrowBag");
  record.wifi_mac_address = text_of(root.get(), "WiFiMACAddress");
  return record;
}

PlistNode pair_request_record(const PairRecord& record) {
  PlistNode dict(plist_new_dict());
  set_data(dict.get(), "DeviceCertificate", record.device_certificate);
  set_data(dict.get(), "HostCertificate", record.host_certificate);
  set_string(dict.get(), "HostID", record.host_id);
  set_data(dict.get(), "RootCertificate", record.root_certificate);
  set_string(dict.get(), "SystemBUID", record.system_buid);
  return dict;
}

std::string pair_record_xml(const PairRecord& record) {
  PlistNode dict = pair_request_record(record);
  set_data(dict.get(), "EscrowBag", record.escrow_bag);
  set_data(dict.get(), "HostPrivateKey", record.host_private_key);
  set_data(dict.get(), "RootPrivateKey", record.root_private_key);
  set_string(dict.get(), "WiFiMACAddress", record.wifi_mac_address);
  return plist_to_xml_text(dict.get());
}

PairRecord generate_pair_record(std::string_view device_public_key_pem, std::string host_id,
                                std::string system_buid) {
  // Read first, so that an unusable device key throws before two RSA keys are generated.
  Key device_key = read_public_key(device_public_key_pem);
  Key root_key = new_rsa_key();
  Key host_key = new_rsa_key();
  // The root certificate must exist before the other two, which name it as issuer and are signed
  // with its key.
  Cert root = make_certificate(root_key.get(), root_key.get(), nullptr, true, true);
  Cert host = make_certificate(host_key.get(), root_key.get(), root.get(), false, false);
  Cert device = make_certificate(device_key.get(), root_key.get(), root.get(), false, true);

  // The escrow bag and the Wi-Fi address stay empty here, so pair_record_xml leaves them out until
  // they are filled in.
  PairRecord record;
  record.host_id = std::move(host_id);
  record.system_buid = std::move(system_buid);
  record.device_certificate = certificate_pem(device.get());
  record.host_certificate = certificate_pem(host.get());
  record.host_private_key = private_key_pem(host_key.get());
  record.root_certificate = certificate_pem(root.get());
  record.root_private_key = private_key_pem(root_key.get());
  return record;
}

std::string generate_host_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) fail("no random bytes for the host id");
  // These two lines set the UUID's version and variant bits and keep the other bits random: 0xab
  // in b[6] becomes 0x4b, and 0xff in b[8] becomes 0xbf. The third group therefore starts with 4
  // and the fourth with 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace velorin::ios
