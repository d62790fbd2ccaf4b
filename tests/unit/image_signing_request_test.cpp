// The signing request for a personalized image: the identity that matches the device,
// only the keys a signing server needs, and the server's answers read as they come.
#include <gmock/gmock.h>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "velorin/ios/image_signing_request.h"

namespace velorin::ios {
namespace {

using ::testing::ElementsAre;

constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BuildIdentities</key><array>
 <dict><key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8110</string>
  <key>Manifest</key><dict><key>PersonalizedDMG</key><dict><key>Digest</key><data>AAAA</data>
  <key>Trusted</key><true/><key>Info</key><dict><key>Path</key><string>Image.dmg</string></dict></dict></dict></dict>
 <dict><key>ApBoardID</key><string>0x0E</string><key>ApChipID</key><string>0x8120</string>
  <key>Manifest</key><dict>
   <key>PersonalizedDMG</key><dict><key>Digest</key><data>AQID</data><key>Trusted</key><true/>
    <key>Info</key><dict><key>Path</key><string>/Users/someone/Image.dmg</string></dict></dict>
   <key>LoadableTrustCache</key><dict><key>Digest</key><data>BAUG</data><key>Trusted</key><true/>
    <key>Info</key><dict><key>Path</key><string>Image.dmg.trustcache</string></dict></dict>
   <key>Untrusted</key><dict><key>Digest</key><data>BwgJ</data><key>Trusted</key><false/>
    <key>Info</key><dict/></dict>
  </dict></dict>
</array></dict></plist>)";

std::vector<std::string> keys(plist_t dict) {
  std::vector<std::string> out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  char* key = nullptr;
  plist_t value = nullptr;
  for (plist_dict_next_item(dict, it, &key, &value); key; plist_dict_next_item(dict, it, &key, &value)) {
    out.push_back(key);
    std::free(key);
    key = nullptr;
  }
  std::free(it);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImageSigningRequestTest, CarriesTheMatchingIdentitysTrustedDigestsAndNothingElse) {
  PlistNode manifest = parse_plist(kManifest);
  ASSERT_TRUE(manifest);
  const PersonalizationIdentifiers device{0x0E, 0x8120, 1, 0x1122334455667788};
  PlistNode request = build_signing_request(manifest.get(), device, std::string(32, '\x5a'));

  EXPECT_THAT(keys(request.get()),
              ElementsAre("@ApImg4Ticket", "@HostPlatformInfo", "ApBoardID", "ApChipID", "ApECID", "ApNonce",
                          "ApProductionMode", "ApSecurityDomain", "ApSecurityMode", "LoadableTrustCache",
                          "PersonalizedDMG", "SepNonce", "UID_MODE"));
  plist_t dmg = plist_dict_get_item(request.get(), "PersonalizedDMG");
  EXPECT_THAT(keys(dmg), ElementsAre("Digest", "Trusted"));  // the manifest's paths stay home
  EXPECT_EQ(plist_bytes(plist_dict_get_item(dmg, "Digest")), std::string("\x01\x02\x03"));
  EXPECT_EQ(plist_bytes(plist_dict_get_item(request.get(), "ApNonce")), std::string(32, '\x5a'));

  try {
    build_signing_request(manifest.get(), {0x10, 0x8130, 1, 1}, "n");
    ADD_FAILURE() << "a device the manifest has no build for";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.code(), DeviceErrorCode::no_image_fits);
  }
}

TEST(ImageSigningRequestTest, ReadsTheServersAnswers) {
  const std::string ticket_plist =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>ApImg4Ticket</key>)"
      R"(<data>SU00TQ==</data><key>Note</key><string>a &amp; b</string></dict></plist>)";
  EXPECT_EQ(ticket_from_signing_reply("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ticket_plist), "IM4M");

  struct Case {
    const char* body;
    DeviceErrorCode code;
  } cases[] = {
      {"STATUS=94&MESSAGE=This device isn't eligible for the requested build.", DeviceErrorCode::signing_refused},
      {"STATUS=0&MESSAGE=SUCCESS", DeviceErrorCode::protocol},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=not a plist", DeviceErrorCode::protocol},
      {"<html>busy</html>", DeviceErrorCode::protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      ticket_from_signing_reply(c.body);
      ADD_FAILURE() << "read a ticket";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

}  // namespace
}  // namespace velorin::ios
