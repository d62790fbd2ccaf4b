/*
 * Writes the rules that tie the EPRO and ESEC flags to a device's state, and evaluates such rules
 * for a given device. Evaluation walks the array in order, looks up each condition name in the
 * device's state, and copies the actions of the rules that hold into one map, where a later rule
 * overwrites an earlier one. The two halves share no state and meet only in the plist layout.
 */
#include "fakes/fake_iphone/restore_request_rules.h"

#include <optional>

namespace fake_iphone {

namespace {

Plist rule(const char* flag, bool value, std::initializer_list<std::pair<const char*, bool>> conditions) {
  Plist actions = Plist::dict();
  actions.set_bool(flag, value);
  Plist when = Plist::dict();
  for (const auto& [name, expected] : conditions) when.set_bool(name, expected);
  Plist result = Plist::dict();
  result.set("Actions", std::move(actions));
  result.set("Conditions", std::move(when));
  return result;
}

// The device's answer to one condition; nullopt for a condition it does not meet in
// any form (it has no demotion policy and is not in DFU).
std::optional<bool> device_value(const std::string& condition, const DeviceConditions& device) {
  if (condition == "ApRawProductionMode" || condition == "ApCurrentProductionMode") return device.production_mode;
  if (condition == "ApRawSecurityMode") return device.security_mode;
  if (condition == "ApRequiresImage4") return device.supports_image4;
  return std::nullopt;
}

// One condition that has no answer, no readable boolean or a different value fails the whole rule.
// With no members to visit the rule holds.
bool conditions_hold(plist_t conditions, const DeviceConditions& device) {
  bool hold = true;
  for_each_member(conditions, [&](const std::string& name, plist_t expected) {
    auto wanted = bool_value(expected);
    auto value = device_value(name, device);
    hold = hold && wanted && value && *wanted == *value;
  });
  return hold;
}

}  // namespace

Plist developer_image_restore_request_rules() {
  Plist rules = Plist::array();
  rules.append(rule("EPRO", false, {{"ApCurrentProductionMode", false}, {"ApRequiresImage4", true}}));
  rules.append(rule("EPRO", true, {{"ApCurrentProductionMode", true}, {"ApRequiresImage4", true}}));
  // rule() takes only booleans, so the string condition goes into a copy of the Conditions, which
  // then replaces the original.
  Plist demoted = rule("EPRO", false, {{"ApCurrentProductionMode", true}, {"ApInRomDFU", true}, {"ApRequiresImage4", true}});
  Plist demoted_conditions(plist_copy(demoted.item("Conditions")));
  demoted_conditions.set_string("ApDemotionPolicyOverride", "Demote");
  demoted.set("Conditions", std::move(demoted_conditions));
  rules.append(std::move(demoted));
  rules.append(rule("ESEC", false, {{"ApRawSecurityMode", false}, {"ApRequiresImage4", true}}));
  rules.append(rule("ESEC", true, {{"ApRawSecurityMode", true}, {"ApRequiresImage4", true}}));
  return rules;
}

// With the rules above, a device in production and secure mode with Image4 gets {EPRO: true, ESEC:
// true}; without Image4 no rule holds and the map is empty.
std::map<std::string, bool> apply_restore_request_rules(plist_t rules, const DeviceConditions& device) {
  std::map<std::string, bool> flags;
  if (!rules || plist_get_node_type(rules) != PLIST_ARRAY) return flags;
  for (uint32_t i = 0; i < plist_array_get_size(rules); ++i) {
    plist_t each = plist_array_get_item(rules, i);
    if (plist_get_node_type(each) != PLIST_DICT) continue;
    if (!conditions_hold(plist_dict_get_item(each, "Conditions"), device)) continue;
    for_each_member(plist_dict_get_item(each, "Actions"), [&](const std::string& flag, plist_t value) {
      if (auto set = bool_value(value)) flags[flag] = *set;  // 255 (an integer) leaves it alone
    });
  }
  return flags;
}

}  // namespace fake_iphone
