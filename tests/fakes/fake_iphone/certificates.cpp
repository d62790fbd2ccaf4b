/*
 * Makes RSA keys, X.509 certificates and CMS-signed provisioning profiles with OpenSSL. Three key
 * pairs are generated once, on first use, and shared by everything here, while the certificates of
 * a pairing are issued anew each time. A pairing starts with a self-signed root, which then signs
 * the host and device certificates, and the results leave as PEM text. A profile is built as a
 * property list around a developer certificate, then wrapped in a signature made with the host
 * key. Failed key generation, key encoding or signing is thrown as std::runtime_error.
 */
#include "fakes/fake_iphone/certificates.h"

#include "fakes/fake_iphone/plist.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fake_iphone {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Counts 365-day years, 315360000 seconds in all, so a certificate ends two or three days short of
// ten calendar years. The value still fits a 32-bit long, the type X509_gmtime_adj takes.
constexpr long kTenYears = 60L * 60 * 24 * 365 * 10;

PkeyPtr generate_rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw std::runtime_error("fake iPhone: RSA key generation failed");
  return PkeyPtr(key, &EVP_PKEY_free);
}

// The keys every pairing of this process uses: generating RSA keys takes a
// noticeable fraction of a second each, certificates are cheap.
struct ProcessKeys {
  PkeyPtr root = generate_rsa_key();
  PkeyPtr host = generate_rsa_key();
  PkeyPtr device = generate_rsa_key();
};

// The local static is initialized by one thread while others wait, so concurrent first calls share
// one set. If generation throws, the next call tries again.
const ProcessKeys& process_keys() {
  static const ProcessKeys keys;
  return keys;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied before the caller frees
  // the BIO. The length decides, not a terminating zero, because DER output passes through here
  // too.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data ? data : "", length > 0 ? static_cast<std::size_t>(length) : 0);
}

// PEM in the key's own structure: "RSA PRIVATE KEY" / "RSA PUBLIC KEY" (PKCS#1).
std::string key_pem(EVP_PKEY* key, int selection) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  // `selection` decides between the private and the public form. "type-specific" asks for the
  // PKCS#1 layout; the generic structures would carry other PEM headings.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
  bool ok = ctx && OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
  // The context is a raw pointer and so is freed before the throw below; freeing a null one does
  // nothing.
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("fake iPhone: key encoding failed");
  return bio_text(bio.get());
}

std::string certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), certificate);
  return bio_text(bio.get());
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificate whose public key the "hash" value digests, so the key
  // must be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension) {
    // X509_add_ext stores a copy, at the end for position -1, which is why the original is freed
    // right after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

// A version 3 certificate with serial 0 and ten years of validity, like the ones
// a host makes when it pairs; `common_name` empty leaves the names empty as those do.
X509Ptr make_certificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer, const char* common_name) {
  // A null `issuer` makes a self-signed certificate, and then `issuer_key` must be the subject's
  // own key. Otherwise `issuer_key` must be the private key belonging to `issuer`, or the
  // signature won't verify against it.
  X509Ptr certificate(X509_new(), &X509_free);
  // The encoded version counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kTenYears);
  X509_set_pubkey(certificate.get(), subject_key);
  if (common_name) {
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
  }
  // Has to follow the naming above: a self-signed certificate copies its own subject as issuer,
  // and would otherwise get the name while it was still empty.
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer)
                                                 : X509_get_subject_name(certificate.get()));
  X509* issuer_certificate = issuer ? issuer : certificate.get();
  // Without an issuer the certificate is marked as a CA, which the root needs to vouch for the
  // others. Issued ones are end certificates, whose key may sign and encipher keys as TLS
  // requires.
  if (!issuer) {
    add_extension(certificate.get(), issuer_certificate, NID_basic_constraints, "critical,CA:TRUE");
  } else {
    add_extension(certificate.get(), issuer_certificate, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), issuer_certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(certificate.get(), issuer_certificate, NID_subject_key_identifier, "hash");
  }
  // Comes last because the signature covers every field and extension set before. X509_sign
  // returns the signature's size, so zero or less means failure.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) {
    throw std::runtime_error("fake iPhone: certificate signing failed");
  }
  return certificate;
}

constexpr int64_t kMacEpochOffset = 978307200;  // 2001-01-01 in Unix time

// plist_new_date counts seconds from 2001: Unix time 978307260 becomes 60. The 32-bit value
// reaches into January 2069, and fractions of a second are dropped.
plist_t plist_date(std::chrono::system_clock::time_point time) {
  int64_t unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return plist_new_date(static_cast<int32_t>(unix_seconds - kMacEpochOffset), 0);
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The text is encoded once and kept, so the returned reference stays valid until the process ends.
const std::string& device_private_key_pem() {
  static const std::string pem = key_pem(process_keys().device.get(), EVP_PKEY_KEYPAIR);
  return pem;
}

const std::string& device_public_key_pem() {
  static const std::string pem = key_pem(process_keys().device.get(), EVP_PKEY_PUBLIC_KEY);
  return pem;
}

PairingCertificates make_pairing_certificates() {
  const ProcessKeys& keys = process_keys();
  // The root signs itself, so its key is passed twice and no issuer is given. It must exist before
  // the other two, which take their issuer from it.
  X509Ptr root = make_certificate(keys.root.get(), keys.root.get(), nullptr, nullptr);
  X509Ptr host = make_certificate(keys.host.get(), keys.root.get(), root.get(), nullptr);
  // Issued over the shared device key, so it matches device_private_key_pem() in each pairing.
  X509Ptr device = make_certificate(keys.device.get(), keys.root.get(), root.get(), nullptr);
  // The keys stay the same for the whole process, so their PEM texts are encoded on the first
  // pairing and copied afterwards.
  static const std::string root_key = key_pem(keys.root.get(), EVP_PKEY_KEYPAIR);
  static const std::string host_key = key_pem(keys.host.get(), EVP_PKEY_KEYPAIR);
  PairingCertificates pairing;
  pairing.root_certificate = certificate_pem(root.get());
  pairing.root_private_key = root_key;
  pairing.host_certificate = certificate_pem(host.get());
  pairing.host_private_key = host_key;
  pairing.device_certificate = certificate_pem(device.get());
  return pairing;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A count of zero skips the generator and gives an empty string. RAND_bytes reports success as
  // exactly 1.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("fake iPhone: no random bytes");
  }
  return bytes;
}

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  // Sets the version digit to 4 and keeps the low bits: 0xB7 becomes 0x47.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to the RFC 4122 variant, so this digit is 8, 9, A or B: 0xE5 becomes
  // 0xA5.
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and print as
  // FFFFFF80.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string sign_provisioning_profile(const std::string& plist_xml) {
  const ProcessKeys& keys = process_keys();
  // Made on the first call and reused, so the profiles of one process carry the same signer
  // certificate.
  static const X509Ptr signer = [&] {
    return make_certificate(keys.host.get(), keys.host.get(), nullptr, "Fake Provisioning Profile Signing");
  }();
  // This BIO reads the caller's string in place without copying it, so `plist_xml` must stay
  // unchanged until signing is done.
  BioPtr content(BIO_new_mem_buf(plist_xml.data(), static_cast<int>(plist_xml.size())), &BIO_free);
  // Without CMS_DETACHED the content is embedded in the result, which lets a reader recover the
  // plist from it. CMS_BINARY keeps its bytes as they are, with no line-end conversion.
  CMS_ContentInfo* cms = CMS_sign(signer.get(), keys.host.get(), nullptr, content.get(), CMS_BINARY | CMS_NOSMIMECAP);
  if (!cms) throw std::runtime_error("fake iPhone: profile signing failed");
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  bool ok = i2d_CMS_bio(out.get(), cms) == 1;
  CMS_ContentInfo_free(cms);
  if (!ok) throw std::runtime_error("fake iPhone: profile encoding failed");
  return bio_text(out.get());
}

std::string make_provisioning_profile(const ProvisioningProfileFields& fields) {
  using std::chrono::system_clock;
  // A default-constructed time point, the epoch, marks an unset date. Expiration is counted from
  // the chosen creation date, not from now, so a creation date in the past can give a profile that
  // has already expired.
  auto creation = fields.creation_date == system_clock::time_point{} ? system_clock::now() : fields.creation_date;
  auto expiration = fields.expiration_date == system_clock::time_point{} ? creation + std::chrono::hours(24 * 7)
                                                                          : fields.expiration_date;
  std::string uuid = fields.uuid.empty() ? lower(random_uuid()) : fields.uuid;

  const ProcessKeys& keys = process_keys();
  X509Ptr developer = make_certificate(keys.host.get(), keys.host.get(), nullptr, "Apple Development: Example");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is copied into a string and
  // released with OPENSSL_free. A negative length, its error result, becomes empty data.
  int der_length = i2d_X509(developer.get(), &der);
  std::string developer_der(reinterpret_cast<char*>(der), der_length > 0 ? static_cast<std::size_t>(der_length) : 0);
  OPENSSL_free(der);

  Plist profile = Plist::dict();
  profile.set_string("AppIDName", fields.app_id_name);
  Plist prefixes = Plist::array();
  prefixes.append(plist_new_string(fields.team_id.c_str()));
  profile.set("ApplicationIdentifierPrefix", std::move(prefixes));
  profile.set("CreationDate", plist_date(creation));
  Plist platforms = Plist::array();
  platforms.append(plist_new_string("iOS"));
  profile.set("Platform", std::move(platforms));
  profile.set_bool("IsXcodeManaged", false);
  Plist certificates = Plist::array();
  certificates.append(plist_new_data(developer_der.data(), developer_der.size()));
  profile.set("DeveloperCertificates", std::move(certificates));
  Plist entitlements = Plist::dict();
  // The default fields give "ABCDE12345.com.example.app".
  entitlements.set_string("application-identifier", fields.team_id + "." + fields.bundle_id);
  Plist groups = Plist::array();
  groups.append(plist_new_string((fields.team_id + ".*").c_str()));
  entitlements.set("keychain-access-groups", std::move(groups));
  entitlements.set_bool("get-task-allow", true);
  entitlements.set_string("com.apple.developer.team-identifier", fields.team_id);
  profile.set("Entitlements", std::move(entitlements));
  profile.set("ExpirationDate", plist_date(expiration));
  profile.set_string("Name", fields.name);
  Plist devices = Plist::array();
  // With no devices given the key is still written, holding an empty array.
  for (const auto& udid : fields.provisioned_devices) devices.append(plist_new_string(udid.c_str()));
  profile.set("ProvisionedDevices", std::move(devices));
  Plist teams = Plist::array();
  teams.append(plist_new_string(fields.team_id.c_str()));
  profile.set("TeamIdentifier", std::move(teams));
  profile.set_string("TeamName", fields.team_name);
  // Whole days, rounded down: the default 168 hours give 7, and 36 hours give 1. An expiration
  // before the creation would be negative and wrap to a huge unsigned number, so it is written as
  // 0.
  auto days = std::chrono::duration_cast<std::chrono::hours>(expiration - creation).count() / 24;
  profile.set_uint("TimeToLive", static_cast<uint64_t>(days > 0 ? days : 0));
  profile.set_string("UUID", uuid);
  profile.set_uint("Version", 1);
  return sign_provisioning_profile(profile.to_xml());
}

}  // namespace fake_iphone
