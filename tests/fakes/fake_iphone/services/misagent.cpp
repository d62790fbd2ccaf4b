/*
 * Answers framed plist requests in a loop, listing, adding and removing the provisioning profiles
 * in the device's configuration. Listing reads the context's copy, while Install and Remove go
 * through configure(), which refreshes that copy, so a CopyAll after an Install on the same
 * connection includes the new profile. The loop ends when a request cannot be read or a reply
 * cannot be written.
 */
#include "fakes/fake_iphone/services/builtin_services.h"

#include "fakes/fake_iphone/plist_message.h"

#include <algorithm>
#include <string>

namespace fake_iphone {

namespace {

constexpr uint64_t kStatusOk = 0;
constexpr uint64_t kStatusFailed = 0xe8008001;  // what misagent answers a request it cannot carry out

// The UUID inside a signed profile: its plist is stored as-is in the signed data.
std::string uuid_of_profile(const std::string& profile) {
  auto start = profile.find("<?xml");
  // Searching from the opening tag on skips a closing tag that happens to stand earlier in the
  // data.
  auto end = profile.find("</plist>", start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return {};
  // The 8 is the length of "</plist>": with start 100 and end 500 the text is 408 bytes long and
  // includes the closing tag.
  Plist payload = Plist::parse(std::string_view(profile).substr(start, end + 8 - start));
  return payload.get_string("UUID").value_or("");
}

void serve(ServiceContext& context) {
  for (;;) {
    Plist request = read_plist_message(context.stream());
    if (!request) return;
    std::string type = request.get_string("MessageType").value_or("");
    Plist reply = Plist::dict();
    if (type == "CopyAll" || type == "Copy") {
      Plist payload = Plist::array();
      for (const auto& profile : context.device().provisioning_profiles) {
        payload.append(plist_new_data(profile.data(), profile.size()));
      }
      reply.set("Payload", std::move(payload));
      reply.set_uint("Status", kStatusOk);
    } else if (type == "Install") {
      auto profile = data_value(request.item("Profile"));
      if (profile && !profile->empty()) {
        // Duplicates are not looked for: a profile installed twice is listed twice, and one Remove
        // by its UUID takes both.
        context.configure([&](DeviceConfig& config) { config.provisioning_profiles.push_back(*profile); });
        reply.set_uint("Status", kStatusOk);
      } else {
        reply.set_uint("Status", kStatusFailed);
      }
    } else if (type == "Remove") {
      std::string id = request.get_string("ProfileID").value_or("");
      bool removed = false;
      context.configure([&](DeviceConfig& config) {
        auto& profiles = config.provisioning_profiles;
        auto kept = std::remove_if(profiles.begin(), profiles.end(),
                                   [&](const std::string& profile) { return uuid_of_profile(profile) == id; });
        // Must be read before erase(), which invalidates `kept`.
        removed = kept != profiles.end();
        profiles.erase(kept, profiles.end());
      });
      reply.set_uint("Status", removed ? kStatusOk : kStatusFailed);
    } else {
      reply.set_uint("Status", kStatusFailed);
    }
    if (!write_plist_message(context.stream(), reply)) return;
  }
}

}  // namespace

ServiceDefinition misagent_service() {
  ServiceDefinition definition;
  definition.name = "com.apple.misagent";
  definition.tls = ServiceTls::none;
  definition.handler = &serve;
  return definition;
}

}  // namespace fake_iphone
