/*
 * Turns the body of a signing request into a decision and that decision into answer text. The
 * checks run in a fixed order: first whether the request can be read (status 100), then whether
 * its modes, identifiers and part flags fit the device (status 94), and the first failure decides.
 * When all pass, the ticket is filled from the checked values, and signing_answer() encodes it
 * with the caller's key. No state is kept between calls.
 */
#include "fakes/fake_iphone/signing_request.h"

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/restore_request_rules.h"

#include <map>

namespace fake_iphone {

namespace {

SigningDecision refusal(int status, std::string message, std::string reason) {
  SigningDecision decision;
  decision.status = status;
  decision.message = std::move(message);
  decision.reason = std::move(reason);
  return decision;
}

// A request it cannot read: the message says what is wrong.
SigningDecision malformed(const std::string& text) { return refusal(kSigningStatusMalformed, text, text); }

// Apple's answer says nothing more; the reason is the fake's own.
SigningDecision not_eligible(std::string reason) {
  return refusal(kSigningStatusNotEligible, kNotEligibleMessage, std::move(reason));
}

const char* text_of(bool value) { return value ? "true" : "false"; }

// The parts the request asks to be signed: members that carry a Digest.
std::map<std::string, plist_t> requested_parts(const Plist& request) {
  // The map holds handles into the request's own tree, not copies, so the request has to outlive
  // it.
  std::map<std::string, plist_t> parts;
  for_each_member(request.get(), [&](const std::string& name, plist_t item) {
    if (plist_get_node_type(item) != PLIST_DICT) return;
    auto digest = data_value(plist_dict_get_item(item, "Digest"));
    // An empty Digest counts as none. The ticket code at the end of decide_signing_request()
    // relies on this when it dereferences the digest unchecked.
    if (digest && !digest->empty()) parts[name] = item;
  });
  return parts;
}

// Why a part lacks what the rules set for the device; empty when it has it.
std::string part_problem(const std::string& name, plist_t part, const std::map<std::string, bool>& wanted) {
  // The first mismatch in flag order is reported and extra flags on the part are ignored. With
  // EPRO wanted true but carried false, the text is "PersonalizedDMG carries EPRO false where the
  // rules set true".
  for (const auto& [flag, value] : wanted) {
    auto carried = bool_value(plist_dict_get_item(part, flag.c_str()));
    if (!carried) return name + " carries no " + flag + " (the rules set it " + text_of(value) + ")";
    if (*carried != value) {
      return name + " carries " + flag + " " + text_of(*carried) + " where the rules set " + text_of(value);
    }
  }
  return {};
}

}  // namespace

SigningDecision decide_signing_request(std::string_view body) {
  Plist request = Plist::parse(body);
  if (!request || plist_get_node_type(request.get()) != PLIST_DICT) {
    return malformed("The request is not a property list.");
  }
  // A missing flag and a false one both fail this comparison.
  if (request.get_bool("@ApImg4Ticket") != true) return malformed("The request asks for no ApImg4Ticket.");
  auto ecid = request.get_uint("ApECID");
  auto chip = request.get_uint("ApChipID");
  auto board = request.get_uint("ApBoardID");
  auto domain = request.get_uint("ApSecurityDomain");
  auto nonce = request.get_data("ApNonce");
  // Presence is tested, not value: an ApBoardID of 0 is accepted.
  if (!ecid || !chip || !board) return malformed("The request lacks ApECID, ApChipID or ApBoardID.");
  if (!domain) return malformed("The request lacks ApSecurityDomain.");
  if (!nonce || nonce->empty()) return malformed("The request lacks ApNonce.");
  auto parts = requested_parts(request);
  if (parts.empty()) return malformed("The request names no component with a Digest.");

  auto production = request.get_bool("ApProductionMode");
  auto security = request.get_bool("ApSecurityMode");
  // Either mode may be false, but both must be given, because they decide which part flags are
  // wanted below.
  if (!production || !security) {
    return not_eligible("The request does not give the device's ApProductionMode and ApSecurityMode.");
  }
  // The expected identifiers depend on the chip alone, and the request has to repeat each with the
  // same value.
  std::map<std::string, uint64_t> identifiers = ap_personalization_identifiers(*chip);
  for (const auto& [name, value] : identifiers) {
    auto carried = request.get_uint(name);
    if (!carried) return not_eligible("The request lacks the device's " + name + ".");
    if (*carried != value) return not_eligible("The request's " + name + " is not the device's.");
  }
  Plist rules = developer_image_restore_request_rules();
  auto wanted = apply_restore_request_rules(rules.get(), {.production_mode = *production, .security_mode = *security});
  // One unfit part refuses the whole request; there is no ticket for the remaining parts.
  for (const auto& [name, part] : parts) {
    std::string problem = part_problem(name, part, wanted);
    if (!problem.empty()) return not_eligible(problem + ".");
  }

  // The status keeps its default, kSigningStatusOk, so only the message needs setting.
  SigningDecision decision;
  decision.message = "SUCCESS";
  PersonalizationTicket& ticket = decision.ticket;
  ticket.ecid = *ecid;
  ticket.chip_id = *chip;
  ticket.board_id = *board;
  ticket.security_domain = *domain;
  ticket.production_mode = *production;
  ticket.security_mode = *security;
  ticket.nonce = *nonce;
  // The loop above proved these equal to what the request carried, so the expected map can be
  // moved in as it is.
  ticket.ap_identifiers = std::move(identifiers);
  for (const auto& [name, part] : parts) ticket.digests[name] = *data_value(plist_dict_get_item(part, "Digest"));
  return decision;
}

std::string signing_answer(const SigningDecision& decision, std::string_view key) {
  std::string answer = "STATUS=" + std::to_string(decision.status) + "&MESSAGE=" + decision.message;
  // The reason stays out of the answer; a client sees just the status and message.
  if (decision.status != kSigningStatusOk) return answer;
  Plist reply = Plist::dict();
  reply.set_string("@ServerVersion", "3.0.0");
  reply.set_data("ApImg4Ticket", encode_ticket(decision.ticket, key));
  // The XML is appended last and unescaped, so a reader must take everything after
  // "REQUEST_STRING=" as the plist, even if it holds an "&".
  return answer + "&REQUEST_STRING=" + reply.to_xml();
}

}  // namespace fake_iphone
