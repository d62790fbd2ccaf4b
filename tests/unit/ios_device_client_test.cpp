// The wire formats of our own device client and the certificates it pairs with: usbmux
// messages and addresses, the multiplexer's device list, lockdown's framing and error
// names, and a new pair record's keys and certificates.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include "support/scoped_env.h"
#include "velorin/ios/client/pair_record.h"
#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/lockdown/plist_service.h"

namespace velorin::ios {
namespace {

// Assembles the four bytes from the least significant up, so 07 00 00 00 gives 7. The cast through
// unsigned char matters because plain char may be signed, and a byte of 0x80 or more would then
// turn negative. Nothing checks the range: the caller must know that at + 3 is inside the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// The dictionary takes ownership of the string node, so the returned PlistNode is the only thing
// that has to be freed.
PlistNode dict_with(const char* key, const char* value) {
  PlistNode dict(plist_new_dict());
  plist_dict_set_item(dict.get(), key, plist_new_string(value));
  return dict;
}

// The header is four little-endian 32-bit words, and its first word counts the whole message,
// header included. The header is checked twice: byte by byte with le32, and through
// read_usbmux_header, so an error shared by the writer and the reader would still show.
TEST(UsbmuxMessages, HeaderIsLengthVersionTypeAndTagThenTheXmlBody) {
  PlistNode message = dict_with("MessageType", "ListDevices");
  const std::string framed = frame_usbmux_message(message.get(), 7);
  // This must be an ASSERT: the le32 calls and the substr below read past the end of a shorter
  // string.
  ASSERT_GT(framed.size(), usbmux_header_size);
  EXPECT_EQ(le32(framed, 0), framed.size());
  EXPECT_EQ(le32(framed, 4), 1u);
  EXPECT_EQ(le32(framed, 8), 8u);
  EXPECT_EQ(le32(framed, 12), 7u);
  EXPECT_EQ(framed.compare(usbmux_header_size, 5, "<?xml"), 0);
  // Parsing everything after the header shows that the body is one complete property list, not
  // just text with the right start.
  PlistNode back = parse_plist(std::string_view(framed).substr(usbmux_header_size));
  ASSERT_TRUE(back);
  EXPECT_EQ(plist_scalar_text(plist_dict_get_item(back.get(), "MessageType")), "ListDevices");

  const auto* head = reinterpret_cast<const unsigned char*>(framed.data());
  // A span of fixed extent needs exactly usbmux_header_size readable bytes behind its pointer,
  // which the size check at the top of the test has established.
  UsbmuxHeader header = read_usbmux_header(std::span<const unsigned char, usbmux_header_size>(head, usbmux_header_size));
  EXPECT_EQ(header.length, framed.size());
  EXPECT_EQ(header.tag, 7u);
}

// Unlike the usbmux header, this length leaves out its own four bytes: a body of 300 bytes makes a
// frame of 304 that starts with 00 00 01 2c. A reader that took it for the full size would wait
// for four bytes that never come.
TEST(LockdownMessages, LengthIsFourBigEndianBytesBeforeTheXml) {
  PlistNode message = dict_with("Request", "QueryType");
  const std::string framed = frame_plist_message(message.get());
  ASSERT_GT(framed.size(), 4u);
  EXPECT_EQ(plist_frame_length(reinterpret_cast<const unsigned char*>(framed.data())), framed.size() - 4);
  EXPECT_EQ(framed.compare(4, 5, "<?xml"), 0);
}

TEST(UsbmuxAddress, SettingNamesALocalSocketOrAHostAndPort) {
  // One setting and what it should parse to. The invalid rows give only the first two members,
  // which leaves path and host null and port 0.
  struct Case {
    const char* setting;
    bool valid;
    const char* path;
    const char* host;
    std::uint16_t port;
  };
  // The valid rows fill either the path or the host and port, and the brackets round an IPv6
  // address are dropped. The invalid rows probe the edges: an empty path, host or port, port 0,
  // 65536 as one more than 16 bits hold, digits followed by letters, and a lower-case prefix.
  for (const Case& c : {Case{"UNIX:/tmp/fake/usbmuxd", true, "/tmp/fake/usbmuxd", "", 0},
                        Case{"127.0.0.1:27015", true, "", "127.0.0.1", 27015},
                        Case{"localhost:5000", true, "", "localhost", 5000}, Case{"[::1]:27015", true, "", "::1", 27015},
                        Case{"UNIX:", false}, Case{"no-port", false}, Case{":27015", false}, Case{"host:", false},
                        Case{"host:0", false}, Case{"host:65536", false}, Case{"host:12ab", false},
                        Case{"unix:///tmp/s", false}}) {
    auto address = parse_usbmux_address(c.setting);
    // An ASSERT, because the lines below look inside the optional and a valid row that failed to
    // parse would have nothing there.
    ASSERT_EQ(address.has_value(), c.valid) << c.setting;
    // Rows that must fail stop here. They have no address to look into, and their null path and
    // host must not be compared with strings.
    if (!c.valid) continue;
    EXPECT_EQ(address->local_path, c.path) << c.setting;
    EXPECT_EQ(address->host, c.host) << c.setting;
    EXPECT_EQ(address->port, c.port) << c.setting;
  }
}

TEST(UsbmuxAddress, UnsetOrUnreadableSettingFallsBackToTheSystemsSocket) {
  // The empty optional stands for a variable that is not set, and the text has neither the socket
  // prefix nor a port. Both must end at the same default, so a bad setting is not reported as an
  // error here.
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("garbage")}) {
    // Declared inside the loop, so each pass has a guard of its own that lives across the
    // usbmux_address call.
    tests::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", setting);
    UsbmuxAddress address = usbmux_address();
#if defined(_WIN32)
    EXPECT_EQ(address.host, "127.0.0.1");
    EXPECT_EQ(address.port, 27015);
#else
    EXPECT_EQ(address.local_path, "/var/run/usbmuxd");
#endif
  }
}

// Builds one element of a DeviceList reply. The device number goes in twice, beside the message
// type and again among the properties. An empty network_address leaves the NetworkAddress key out
// altogether, which is how the USB entry is made.
PlistNode attached(std::uint64_t id, const char* udid, const char* type, const std::string& network_address = {}) {
  PlistNode properties(plist_new_dict());
  plist_dict_set_item(properties.get(), "ConnectionType", plist_new_string(type));
  plist_dict_set_item(properties.get(), "DeviceID", plist_new_uint(id));
  plist_dict_set_item(properties.get(), "ProductID", plist_new_uint(0x12a8));
  plist_dict_set_item(properties.get(), "SerialNumber", plist_new_string(udid));
  if (!network_address.empty())
    plist_dict_set_item(properties.get(), "NetworkAddress",
                        plist_new_data(network_address.data(), network_address.size()));
  PlistNode entry(plist_new_dict());
  plist_dict_set_item(entry.get(), "DeviceID", plist_new_uint(id));
  plist_dict_set_item(entry.get(), "MessageType", plist_new_string("Attached"));
  // release() is needed because the entry becomes the owner of the properties; with get() both
  // wrappers would free the same node.
  plist_dict_set_item(entry.get(), "Properties", properties.release());
  return entry;
}

TEST(UsbmuxDeviceList, EntriesKeepTheMultiplexersOrderAndWhatReachingThemTakes) {
  // A BSD IPv4 socket address: length, family 2, port, 192.168.1.20.
  const std::string ipv4("\x10\x02\x00\x00\xc0\xa8\x01\x14\0\0\0\0\0\0\0\0", 16);
  PlistNode reply(plist_new_dict());
  PlistNode list(plist_new_array());
  // The two serial numbers differ only in their last digit and the device numbers are not
  // consecutive, so swapped entries or a number made up from the position would be noticed.
  plist_array_append_item(list.get(), attached(3, "00008110-000A1B2C3D4E5F01", "USB").release());
  plist_array_append_item(list.get(), attached(9, "00008110-000A1B2C3D4E5F02", "Network", ipv4).release());
  plist_dict_set_item(reply.get(), "DeviceList", list.release());

  std::vector<UsbmuxDeviceEntry> devices = parse_device_list(reply.get());
  // Stops the test before the indexing below if an entry was dropped.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device_id, 3u);
  EXPECT_EQ(devices[0].udid, "00008110-000A1B2C3D4E5F01");
  EXPECT_EQ(devices[0].connection_type, "USB");
  EXPECT_EQ(devices[0].product_id, 0x12a8u);
  EXPECT_EQ(devices[1].connection_type, "Network");
  EXPECT_EQ(devices[1].device_id, 9u);  // a network device is reached through Connect too

  // One element that is not a dictionary makes the whole call throw; it is not skipped to return
  // the rest.
  PlistNode broken(plist_new_dict());
  PlistNode bad_list(plist_new_array());
  plist_array_append_item(bad_list.get(), plist_new_string("not a device"));
  plist_dict_set_item(broken.get(), "DeviceList", bad_list.release());
  EXPECT_THROW(parse_device_list(broken.get()), ProtocolError);
  // A reply with no DeviceList key is an error too, and must not be mistaken for a list with no
  // devices in it.
  PlistNode empty(plist_new_dict());
  EXPECT_THROW(parse_device_list(empty.get()), ProtocolError);
}

// The mapping has two steps: the device's name gives a numeric code, and the code gives the
// meaning. Different codes may share a meaning, as a pending dialog and a denied pairing both
// become not_trusted. MissingValue keeps a code of its own although its meaning is only other,
// while a name that is not known gets unknown_error.
TEST(LockdownErrors, DeviceErrorNamesMapToTheClientsCodes) {
  struct Case {
    const char* name;
    int code;
    DeviceErrorCode meaning;
  };
  for (const Case& c : {Case{"PasswordProtected", lockdown_errc::password_protected, DeviceErrorCode::locked},
                        Case{"PairingDialogResponsePending", lockdown_errc::pairing_dialog_response_pending,
                             DeviceErrorCode::not_trusted},
                        Case{"UserDeniedPairing", lockdown_errc::user_denied_pairing, DeviceErrorCode::not_trusted},
                        Case{"InvalidHostID", lockdown_errc::invalid_host_id, DeviceErrorCode::not_paired},
                        Case{"InvalidService", lockdown_errc::invalid_service, DeviceErrorCode::service_refused},
                        Case{"MissingValue", lockdown_errc::missing_value, DeviceErrorCode::other},
                        // The client's own failures are never read from the device.
                        Case{"MuxError", lockdown_errc::unknown_error, DeviceErrorCode::other},
                        Case{"SomethingNew", lockdown_errc::unknown_error, DeviceErrorCode::other}}) {
    EXPECT_EQ(lockdown_error_from_name(c.name), c.code) << c.name;
    // Feeds the result of the first step into the second, so a row follows the whole path from the
    // name to the meaning.
    EXPECT_EQ(lockdown_error_code(lockdown_error_from_name(c.name)), c.meaning) << c.name;
  }
}

// Lets unique_ptr release an OpenSSL key with the library's own function. The deleter has no
// state, and unique_ptr does not call it for a null pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Parses one PEM certificate, and returns an empty Cert if the text can't be read. The memory BIO
// reads straight from the string without copying it, so pem must outlive the BIO. The certificate
// does not depend on the BIO, which can be freed before returning.
Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Works as read_cert does, for a private key. No passphrase or callback is passed in, so the PEM
// is expected to be unencrypted.
Pkey read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// The public key as a device sends it: PKCS#1 "RSA PUBLIC KEY" PEM.
std::string device_public_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);  // SubjectPublicKeyInfo, turned into PKCS#1 below
  // Reading the PEM back gives a key object with only the public half, as a host would have it.
  // The BIO is then replaced by a new one so that the first PEM does not end up in the result.
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and stores its address there, so it has to
  // be released with OPENSSL_free once it has been written out.
  int n = i2d_PublicKey(pub, &der);  // RSAPublicKey DER
  EVP_PKEY_free(pub);
  PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, n);
  OPENSSL_free(der);
  char* data = nullptr;
  // This returns a pointer into the BIO's own memory, not a copy. The string must be built from it
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

// Holds one device key and one pair record for the whole suite, so the RSA keys are not made again
// for each test. The tests share the record and must leave it unchanged; one that needs other
// values works on a copy.
class PairRecordMaking : public ::testing::Test {
 protected:
  // The order matters: the record is generated from the public half of device_key, so the key has
  // to exist first.
  static void SetUpTestSuite() {
    device_key = EVP_RSA_gen(2048);
    record = new PairRecord(generate_pair_record(device_public_key_pem(device_key), "HOST-ID", "SYSTEM-BUID"));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(device_key);
    delete record;
  }
  // Static, because the suite's set-up and tear-down run without a fixture object.
  static inline EVP_PKEY* device_key = nullptr;
  static inline PairRecord* record = nullptr;
};

// X509_verify checks only the signature against the given key, not dates or names. The root
// passing with its own public key shows that it is self-signed, and the other two passing with
// that same key shows that the root issued them.
TEST_F(PairRecordMaking, RootSignsTheHostAndTheDeviceCertificates) {
  Cert root = read_cert(record->root_certificate);
  Cert host = read_cert(record->host_certificate);
  Cert device = read_cert(record->device_certificate);
  ASSERT_TRUE(root && host && device);
  // X509_get_pubkey hands out a reference that the caller must free, hence the Pkey. The get0
  // calls on the dates below return borrowed pointers that must not be freed.
  Pkey root_public(X509_get_pubkey(root.get()));
  EXPECT_EQ(X509_verify(root.get(), root_public.get()), 1);
  EXPECT_EQ(X509_verify(host.get(), root_public.get()), 1);
  EXPECT_EQ(X509_verify(device.get(), root_public.get()), 1);
  // The exact value 1 is needed here: it means a version 3 certificate whose basic constraints
  // mark it as an authority. OpenSSL returns other non-zero values for weaker evidence, such as an
  // old self-signed certificate.
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(X509_check_ca(host.get()), 0);
  EXPECT_EQ(X509_check_ca(device.get()), 0);
  EXPECT_EQ(X509_get_version(host.get()), 2);  // version 3
  // Valid from now on, for years.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(host.get())), 0);
  // A null time means now. The result is positive for a later date and 0 on an error, so the
  // strict comparison also rejects a date that can't be read.
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(host.get()), nullptr), 0);
}

TEST_F(PairRecordMaking, KeysBelongToTheirCertificatesAndTheDeviceKeepsItsOwn) {
  Cert root = read_cert(record->root_certificate);
  Cert host = read_cert(record->host_certificate);
  Cert device = read_cert(record->device_certificate);
  Pkey root_key = read_key(record->root_private_key);
  Pkey host_key = read_key(record->host_private_key);
  ASSERT_TRUE(root_key && host_key);
  // Compares the public half of the private key with the key in the certificate. Swapping the root
  // and host keys in the record would fail both checks.
  EXPECT_EQ(X509_check_private_key(root.get(), root_key.get()), 1);
  EXPECT_EQ(X509_check_private_key(host.get(), host_key.get()), 1);
  Pkey device_public(X509_get_pubkey(device.get()));
  // EVP_PKEY_eq looks at the public parts only, so the certificate's public key can be compared
  // with the full device key. It returns 0 for different keys and a negative number when they
  // can't be compared, so only 1 will do.
  EXPECT_EQ(EVP_PKEY_eq(device_public.get(), device_key), 1);
  EXPECT_EQ(record->host_id, "HOST-ID");
  EXPECT_EQ(record->system_buid, "SYSTEM-BUID");
}

TEST_F(PairRecordMaking, StoredRecordReadsBackAndThePairRequestCarriesNoPrivateKey) {
  // A copy, because the record belongs to the whole suite and the next lines change it.
  PairRecord stored = *record;
  // The length is given because the third byte is NUL: without it the string would end after two
  // bytes, and the round trip would not show whether binary data is kept whole.
  stored.escrow_bag = std::string("\x01\x02\x00\x03", 4);
  stored.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  std::optional<PairRecord> back = parse_pair_record(pair_record_xml(stored));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host_id, stored.host_id);
  EXPECT_EQ(back->system_buid, stored.system_buid);
  EXPECT_EQ(back->host_certificate, stored.host_certificate);
  EXPECT_EQ(back->host_private_key, stored.host_private_key);
  EXPECT_EQ(back->root_private_key, stored.root_private_key);
  EXPECT_EQ(back->device_certificate, stored.device_certificate);
  EXPECT_EQ(back->escrow_bag, stored.escrow_bag);
  EXPECT_EQ(back->wifi_mac_address, stored.wifi_mac_address);

  // Made from the copy that has an escrow bag and both private keys, so their absence below shows
  // that they were left out and not merely empty.
  PlistNode request = pair_request_record(stored);
  for (const char* present : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID"})
    EXPECT_TRUE(plist_dict_get_item(request.get(), present)) << present;
  for (const char* absent : {"HostPrivateKey", "RootPrivateKey", "EscrowBag"})
    EXPECT_FALSE(plist_dict_get_item(request.get(), absent)) << absent;
  // Searches the whole text as well, which would catch a private key stored under a key name that
  // the loop above does not list.
  EXPECT_EQ(plist_to_xml_text(request.get()).find("PRIVATE KEY"), std::string::npos);

  // Unreadable text gives an empty optional here, not an exception, so callers must test the
  // result.
  EXPECT_FALSE(parse_pair_record("not a property list"));
}

// The first text has proper PEM lines round a body that is no RSA key, and the second has no PEM
// at all. Both must surface as a DeviceError, so that callers need not handle OpenSSL failures
// separately.
TEST(PairRecordMakingErrors, UnreadableDeviceKeyIsADeviceError) {
  EXPECT_THROW(generate_pair_record("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", "H", "B"),
               DeviceError);
  EXPECT_THROW(generate_pair_record("", "H", "B"), DeviceError);
}

TEST(HostId, UpperCaseRandomUuids) {
  const std::string a = generate_host_id();
  const std::string b = generate_host_id();
  EXPECT_NE(a, b);
  // 32 hexadecimal digits and 4 hyphens. The loop and the check of index 14 rely on this size.
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      // Written out instead of using isxdigit, which would let lower-case letters through. The
      // cast is needed because isdigit is undefined for negative values.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  // The first digit of the third group is the UUID's version, and 4 means a random one.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace velorin::ios
