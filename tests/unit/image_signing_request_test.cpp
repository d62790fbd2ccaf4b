// The signing request for a personalized image, from a manifest laid out as a real
// personalized image's BuildManifest.plist: the identity that matches the device, the
// device's own identifiers, each trusted part with the flags its RestoreRequestRules give
// (the image's part taking the trust cache's rules), and the server's answers read as
// they come, a refusal told apart from a server that could not be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "velorin/base/http_client.h"
#include "velorin/ios/image_signing_request.h"
#include "velorin/ios/personalization_tickets.h"

namespace velorin::ios {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The rules a personalized developer image's LoadableTrustCache carries: EPRO from the
// production mode, ESEC from the security mode, and EPRO off for a demoted device in DFU.
constexpr const char* kTrustCacheRules = R"(<key>RestoreRequestRules</key><array>
 <dict><key>Actions</key><dict><key>EPRO</key><false/></dict>
  <key>Conditions</key><dict><key>ApCurrentProductionMode</key><false/><key>ApRequiresImage4</key><true/></dict></dict>
 <dict><key>Actions</key><dict><key>EPRO</key><true/></dict>
  <key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
 <dict><key>Actions</key><dict><key>EPRO</key><false/></dict>
  <key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/><key>ApDemotionPolicyOverride</key>
  <string>Demote</string><key>ApInRomDFU</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
 <dict><key>Actions</key><dict><key>ESEC</key><false/></dict>
  <key>Conditions</key><dict><key>ApRawSecurityMode</key><false/><key>ApRequiresImage4</key><true/></dict></dict>
 <dict><key>Actions</key><dict><key>ESEC</key><true/></dict>
  <key>Conditions</key><dict><key>ApRawSecurityMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
</array>)";

// One build identity as the manifest lists it.
std::string identity(const char* board, const char* chip, const std::string& extra_parts = "") {
  // Board and chip are the only values that differ between identities, so they alone can decide
  // the match. The four parts cover the choices the builder makes: one with rules, one without,
  // one not trusted, and one trusted but with no Info. extra_parts goes inside the Manifest
  // dictionary, beside them.
  return std::string(R"(<dict><key>ApBoardID</key><string>)") + board + R"(</string><key>ApChipID</key><string>)" +
         chip + R"(</string><key>ApSecurityDomain</key><string>0x01</string>
  <key>Info</key><dict><key>BuildNumber</key><string>15A240d</string><key>DeviceClass</key><string>d17ap</string>
   <key>Variant</key><string>Customer iOS Developer PDI</string></dict>
  <key>Manifest</key><dict>
   <key>LoadableTrustCache</key><dict><key>Digest</key><data>BAUG</data>
    <key>Info</key><dict><key>Img4PayloadType</key><string>ltrs</string><key>IsFTAB</key><false/>
     <key>Path</key><string>Firmware/022-14172-320.dmg.trustcache</string><key>Personalize</key><true/>)" +
         kTrustCacheRules + R"(</dict><key>Trusted</key><true/></dict>
   <key>PersonalizedDMG</key><dict><key>Digest</key><data>AQID</data>
    <key>Info</key><dict><key>HashMethod</key><string>sha2-384</string><key>IsFTAB</key><false/>
     <key>Path</key><string>022-14172-320.dmg</string><key>Personalize</key><true/></dict>
    <key>Name</key><string>DeveloperDiskImage</string><key>Trusted</key><true/></dict>
   <key>NotTrusted</key><dict><key>Digest</key><data>BwgJ</data><key>Trusted</key><false/><key>Info</key><dict/></dict>
   <key>NoNotes</key><dict><key>Digest</key><data>CgsM</data><key>Trusted</key><true/></dict>)" +
         extra_parts + R"(
  </dict><key>ProductMarketingVersion</key><string>1.0</string><key>UniqueBuildID</key><data>Kk9Z</data></dict>)";
}

// The first identity is a decoy for another board and chip; the second fits device_ids(). Extra
// parts go into the second alone, so a builder that simply took the first identity would miss
// them.
std::string manifest_text(const std::string& matching_extra_parts = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>BuildIdentities</key><array>)" +
         identity("0x0C", "0x8110") + identity("0x0E", "0x8120", matching_extra_parts) +
         R"(</array><key>ProductBuildVersion</key><string>15A240d</string></dict></plist>)";
}

// The first four values are the board, the chip, the security domain and the device's unique chip
// id, which the request carries as ApBoardID, ApChipID, ApSecurityDomain and ApECID. The
// dictionary takes ownership of each node set in it, and the PlistNode frees the whole tree.
PersonalizationIdentifiers device_ids() {
  PersonalizationIdentifiers device{0x0E, 0x8120, 1, 0x1122334455667788, PlistNode(plist_new_dict())};
  plist_dict_set_item(device.ap_identifiers.get(), "Ap,ProductType", plist_new_string("iPhone14,5"));
  plist_dict_set_item(device.ap_identifiers.get(), "Ap,Target", plist_new_string("D17AP"));
  plist_dict_set_item(device.ap_identifiers.get(), "Ap,SikaFuse", plist_new_uint(0));
  return device;
}

// Lists a dictionary's keys in sorted order, so that a test can compare the full set whatever
// order the dictionary keeps. The order is by byte value: '@' comes before 'A', and the comma in
// "Ap,Target" puts it ahead of "ApBoardID".
std::vector<std::string> keys(plist_t dict) {
  std::vector<std::string> out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  char* key = nullptr;
  plist_t value = nullptr;
  // The iterator hands out a newly allocated copy of each key, to be freed here, and a null key
  // marks the end. The value still belongs to the dictionary and must not be freed.
  for (plist_dict_next_item(dict, it, &key, &value); key; plist_dict_next_item(dict, it, &key, &value)) {
    out.push_back(key);
    std::free(key);
    key = nullptr;
  }
  std::free(it);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps "absent or not a boolean" (nullopt) apart from a stored false. Tests on flags depend on
// this, since a flag left out and a flag set to false are different requests.
std::optional<bool> bool_at(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// As bool_at, for integers: a stored 0, such as Ap,SikaFuse, is told apart from a missing key.
std::optional<std::uint64_t> uint_at(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

TEST(ImageSigningRequestTest, CarriesTheDeviceAndTheMatchingIdentitysTrustedPartsWithTheirFlags) {
  PlistNode manifest = parse_plist(manifest_text());
  ASSERT_TRUE(manifest);
  PlistNode request = build_signing_request(manifest.get(), device_ids(), std::string(32, '\x5a'));
  plist_t r = request.get();

  // The match is exact, so a key that the builder adds or drops fails the test as surely as a
  // wrong value does.
  EXPECT_THAT(keys(r), ElementsAre("@ApImg4Ticket", "@BBTicket", "@HostPlatformInfo", "@UUID", "@VersionInfo",
                                   "Ap,ProductType", "Ap,SikaFuse", "Ap,Target", "ApBoardID", "ApChipID", "ApECID",
                                   "ApNonce", "ApProductionMode", "ApSecurityDomain", "ApSecurityMode",
                                   "LoadableTrustCache", "PersonalizedDMG", "SepNonce", "UID_MODE"))
      << "an untrusted part, and one the manifest says nothing about (no Info), stay home";
  EXPECT_EQ(bool_at(r, "@ApImg4Ticket"), true);
  EXPECT_EQ(bool_at(r, "@BBTicket"), true);
  EXPECT_EQ(plist_dict_string(r, "@HostPlatformInfo"), "mac");
  EXPECT_THAT(plist_dict_string(r, "@VersionInfo"), ::testing::StartsWith("libauthinstall-"));
  // The pattern is a random (version 4) UUID in capitals: the third group starts with 4, and the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(plist_dict_string(r, "@UUID"),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(plist_dict_string(r, "Ap,ProductType"), "iPhone14,5");
  EXPECT_EQ(plist_dict_string(r, "Ap,Target"), "D17AP");
  EXPECT_EQ(uint_at(r, "Ap,SikaFuse"), 0u);
  EXPECT_EQ(uint_at(r, "ApBoardID"), 0x0Eu);
  EXPECT_EQ(uint_at(r, "ApChipID"), 0x8120u);
  EXPECT_EQ(uint_at(r, "ApECID"), 0x1122334455667788u);
  EXPECT_EQ(uint_at(r, "ApSecurityDomain"), 1u);
  EXPECT_EQ(bool_at(r, "ApProductionMode"), true);
  EXPECT_EQ(bool_at(r, "ApSecurityMode"), true);
  EXPECT_EQ(bool_at(r, "UID_MODE"), false);
  // The nonce must come through as the same 32 raw bytes, not as hex or base64 text.
  EXPECT_EQ(plist_bytes(plist_dict_get_item(r, "ApNonce")), std::string(32, '\x5a'));
  EXPECT_EQ(plist_bytes(plist_dict_get_item(r, "SepNonce")), std::string(20, '\0'));

  // The image's own part has no rules: the trust cache's give it its flags, as they give
  // the trust cache its own. The manifest's notes (paths, payload types) stay home.
  for (const char* name : {"PersonalizedDMG", "LoadableTrustCache"}) {
    SCOPED_TRACE(name);
    plist_t part = plist_dict_get_item(r, name);
    // No modes are passed, so the defaults apply: production, secure, Image4. The second rule then
    // sets EPRO and the last one sets ESEC. The rule that turns EPRO off in production also asks
    // for a demoted device in DFU, which these defaults do not describe.
    EXPECT_EQ(bool_at(part, "EPRO"), true);
    EXPECT_EQ(bool_at(part, "ESEC"), true);
    EXPECT_EQ(bool_at(part, "Trusted"), true);
  }
  plist_t dmg = plist_dict_get_item(r, "PersonalizedDMG");
  // Info is gone along with the HashMethod, Path and Personalize it held, while Name, which sits
  // beside Info in the manifest, is kept.
  EXPECT_THAT(keys(dmg), ElementsAre("Digest", "EPRO", "ESEC", "Name", "Trusted"));
  // The manifest's AQID is base64 for the bytes 1, 2, 3; the request holds them decoded, as plist
  // data.
  EXPECT_EQ(plist_bytes(plist_dict_get_item(dmg, "Digest")), std::string("\x01\x02\x03"));
  EXPECT_EQ(plist_dict_string(dmg, "Name"), "DeveloperDiskImage");
  EXPECT_THAT(keys(plist_dict_get_item(r, "LoadableTrustCache")), ElementsAre("Digest", "EPRO", "ESEC", "Trusted"));
}

TEST(ImageSigningRequestTest, RulesSetTheFlagsForTheDevicesModes) {
  PlistNode manifest = parse_plist(manifest_text());
  ASSERT_TRUE(manifest);
  struct Case {
    // The four cases cover every pairing of the two modes. EPRO follows production alone and ESEC
    // follows security alone: production off with security on gives EPRO false and ESEC true. A
    // builder that mixed up the two modes would fail the middle cases.
    bool production, security;
    bool epro, esec;
  } cases[] = {{true, true, true, true}, {false, true, false, true}, {true, false, true, false}, {false, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "production " << c.production << ", security " << c.security);
    // The flags are read from the image's part, which has no rules of its own, so this also checks
    // the borrowed trust cache rules under each pair of modes.
    PlistNode request = build_signing_request(manifest.get(), device_ids(), "n",
                                              {.production_mode = c.production, .security_mode = c.security});
    plist_t dmg = plist_dict_get_item(request.get(), "PersonalizedDMG");
    EXPECT_EQ(bool_at(dmg, "EPRO"), c.epro);
    EXPECT_EQ(bool_at(dmg, "ESEC"), c.esec);
    EXPECT_EQ(bool_at(request.get(), "ApProductionMode"), c.production);
  }
  // A device that needs no Image4 meets none of these rules: no flags at all.
  PlistNode request = build_signing_request(manifest.get(), device_ids(), "n", {.supports_image4 = false});
  // Comparing the keys shows that the flags are absent, not merely false.
  EXPECT_THAT(keys(plist_dict_get_item(request.get(), "PersonalizedDMG")), ElementsAre("Digest", "Name", "Trusted"));
}

TEST(ImageSigningRequestTest, APartsOwnRulesWinAndTheirSentinelAndUnknownConditionsChangeNothing) {
  // Extra starts with EPRO false and brings its own rules. The first applies: its 255 for EPRO
  // means "leave as is", and it sets ESEC. The second would clear ESEC, but hangs on a condition
  // the builder does not know. NoDigest has an empty Info, which is enough to keep it in the
  // request, whereas a part without any Info is left out.
  const std::string own = R"(<key>Extra</key><dict><key>Digest</key><data>DQ4P</data><key>EPRO</key><false/>
    <key>Trusted</key><true/><key>Info</key><dict><key>RestoreRequestRules</key><array>
     <dict><key>Actions</key><dict><key>EPRO</key><integer>255</integer><key>ESEC</key><true/></dict>
      <key>Conditions</key><dict><key>ApRequiresImage4</key><true/></dict></dict>
     <dict><key>Actions</key><dict><key>ESEC</key><false/></dict>
      <key>Conditions</key><dict><key>ApSomethingNew</key><true/></dict></dict>
    </array></dict></dict>
   <key>NoDigest</key><dict><key>Trusted</key><true/><key>Info</key><dict/></dict>)";
  PlistNode manifest = parse_plist(manifest_text(own));
  ASSERT_TRUE(manifest);
  PlistNode request = build_signing_request(manifest.get(), device_ids(), "n");
  plist_t extra = plist_dict_get_item(request.get(), "Extra");
  // This also shows that the trust cache's rules were not applied on top: for the default
  // production device they would have made EPRO true.
  EXPECT_EQ(bool_at(extra, "EPRO"), false);  // 255 leaves the manifest's own value
  EXPECT_EQ(bool_at(extra, "ESEC"), true);   // the unknown condition's rule does not apply
  plist_t no_digest = plist_dict_get_item(request.get(), "NoDigest");
  EXPECT_EQ(plist_bytes(plist_dict_get_item(no_digest, "Digest")), std::string());  // present, empty
  // NoDigest has no rules, so the trust cache's serve for it as they do for the image's part.
  EXPECT_EQ(bool_at(no_digest, "EPRO"), true);
}

TEST(ImageSigningRequestTest, ADeviceWithoutABuildOrWithoutItsChipIdIsRefused) {
  PlistNode manifest = parse_plist(manifest_text());
  ASSERT_TRUE(manifest);
  // The first device is complete, but no identity lists its board and chip. The second matches an
  // identity but leaves out its fourth value, the unique chip id, so it gets past the match and
  // must fail for a different reason.
  struct Case {
    PersonalizationIdentifiers device;
    DeviceErrorCode code;
  } cases[] = {{{0x10, 0x8130, 1, 1}, DeviceErrorCode::no_image_fits}, {{0x0E, 0x8120, 1}, DeviceErrorCode::protocol}};
  for (const Case& c : cases) {
    try {
      build_signing_request(manifest.get(), c.device, "n");
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on, so the other case still runs.
      ADD_FAILURE() << "built a request";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

TEST(ImageSigningRequestTest, ReadsTheServersAnswers) {
  // The reply separates its fields with '&', and the plist has one of its own in "a &amp; b".
  // REQUEST_STRING must therefore be taken through to the end of the reply: cutting it at the next
  // '&' would leave half a plist and no ticket.
  const std::string ticket_plist =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>ApImg4Ticket</key>)"
      R"(<data>SU00TQ==</data><key>Note</key><string>a &amp; b</string></dict></plist>)";
  EXPECT_EQ(ticket_from_signing_reply("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ticket_plist), "IM4M");

  // A null text means that only the error code is checked. The cases fall in two groups: a status
  // other than 0 is the server's refusal, with its message quoted when there is one, while a
  // success without a readable ticket, or a body that is no such reply at all, is a protocol
  // error.
  struct Case {
    const char* body;
    DeviceErrorCode code;
    const char* text;
  } cases[] = {
      {"STATUS=94&MESSAGE=This device isn't eligible for the requested build.", DeviceErrorCode::signing_refused,
       "The signing server refused the image (status 94: This device isn't eligible for the requested build.)"},
      {"STATUS=126", DeviceErrorCode::signing_refused, "The signing server refused the image (status 126)"},
      {"STATUS=0&MESSAGE=SUCCESS", DeviceErrorCode::protocol, nullptr},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=not a plist", DeviceErrorCode::protocol, nullptr},
      {"<html>busy</html>", DeviceErrorCode::protocol, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      ticket_from_signing_reply(c.body);
      ADD_FAILURE() << "read a ticket";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      if (c.text) {
        EXPECT_STREQ(e.what(), c.text);
      }
    }
  }
}

TEST(ImageSigningRequestTest, AnHttpRefusalIsAnAnswerAndOnlyNoAnswerIsUnreachable) {
  httplib::Server server;
  // request_image_ticket adds /TSS/controller to the base URL it is given, so the prefixes /501
  // and /94 let one server play two signing servers.
  server.Post("/501/TSS/controller", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("Not Implemented", "text/plain");
  });
  // An HTTP error whose body still carries a STATUS: the expected text quotes status 94 and its
  // message, so the body has to be read before falling back on the HTTP code.
  server.Post("/94/TSS/controller", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("STATUS=94&MESSAGE=This device isn't eligible for the requested build.", "text/plain");
  });
  // Binding happens before the thread starts, so the port is known and owned by the time the URLs
  // are built. Letting the system choose it avoids clashes with other processes.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // An empty dictionary is enough, because both handlers answer without looking at the request.
  PlistNode request(plist_new_dict());
  struct Case {
    std::string url;
    const char* text;
  } cases[] = {
      {base + "/501", "The signing server refused the image (HTTP status 501)"},
      {base + "/94", "The signing server refused the image (status 94: This device isn't eligible for the requested "
                     "build.)"},
      {"http://127.0.0.1:1", "The signing server could not be reached: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      request_image_ticket(c.url, request.get());
      ADD_FAILURE() << "got a ticket";
    } catch (const DeviceError& e) {
      // All three cases share one error code, so the text alone tells a refusal from a server that
      // gave no answer.
      EXPECT_EQ(e.code(), DeviceErrorCode::signing_refused);
      // Only the start is compared, since the unreachable case goes on with a description of the
      // connection failure.
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.text));
    }
  }
  // The order matters: listen_after_bind returns once the server is stopped, so joining first
  // would wait forever.
  server.stop();
  thread.join();
  http::drop_idle_connections();
}

TEST(PersonalizationTicketsTest, ATicketHoldsForItsDeviceImageAndNonceOnly) {
  tests::TempDir root;
  const PersonalizationTickets tickets(root / "tickets");
  const std::string udid = "00008120-001A2B3C4D5E6F70";
  const std::string image(48, '\x11'), other_image(48, '\x22');
  // The tickets directory has not been created by the test at this point, so a lookup there has to
  // come back empty instead of throwing.
  EXPECT_EQ(tickets.find(udid, image, "nonce-1"), std::nullopt);
  tickets.keep(udid, image, "nonce-1", "IM4M-1");
  EXPECT_EQ(tickets.find(udid, image, "nonce-1"), "IM4M-1");
  EXPECT_EQ(tickets.find(udid, image, "nonce-2"), std::nullopt) << "the device restarted";
  EXPECT_EQ(tickets.find(udid, other_image, "nonce-1"), std::nullopt);
  // This UDID differs from the first in its last digit only.
  EXPECT_EQ(tickets.find("00008120-001A2B3C4D5E6F71", image, "nonce-1"), std::nullopt);
  tickets.keep(udid, image, "nonce-2", "IM4M-2");
  EXPECT_EQ(tickets.find(udid, image, "nonce-2"), "IM4M-2");
  // Keeping a ticket for a new nonce replaces the earlier one for the same device and image, so
  // the old nonce no longer finds anything.
  EXPECT_EQ(tickets.find(udid, image, "nonce-1"), std::nullopt);

  // A UDID that cannot name a file keeps nothing, anywhere.
  tickets.keep("../escape", image, "nonce-1", "IM4M");
  EXPECT_EQ(tickets.find("../escape", image, "nonce-1"), std::nullopt);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) files += entry.is_regular_file();
  // One file, for two reasons: the second nonce's ticket took the first one's place, and the
  // escaping UDID wrote nothing.
  EXPECT_EQ(files, 1u);
#if !defined(_WIN32)
  namespace fs = std::filesystem;
  // Tickets are private to the user: mode 0700 on the directory and 0600 on each file. The mask
  // drops bits outside the ordinary permissions, such as set-group-id, which a directory can
  // inherit from its parent.
  EXPECT_EQ(fs::status(root / "tickets").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(root / "tickets"))
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

}  // namespace
}  // namespace velorin::ios
