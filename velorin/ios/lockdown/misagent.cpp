/*
 * Asks the provisioning-profile agent for its profiles with one CopyAll request and one reply. The
 * first overload connects a PlistService and passes it to the second, which holds the whole
 * conversation and works on any PlistChannel. Failures of either kind end as a DeviceError with a
 * misagent code; those found during the conversation go through copy_failed, which adds the last
 * known status.
 */
#include "velorin/ios/lockdown/misagent.h"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "velorin/ios/error_names.h"
#include "velorin/ios/lockdown/plist_service.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {
namespace {

// How long the agent may take to answer.
constexpr unsigned int kReplyTimeoutMs = 30000;

// Being noreturn, this lets the caller go on after a failed check without a return of its own.
[[noreturn]] void copy_failed(int err, std::int64_t status) {
  throw DeviceError(misagent_error_code(err), fmt::format("{} CopyAll failed: {}, status {}", kMisagentService,
                                                          misagent_error_text(err), status));
}

}  // namespace

std::vector<std::string> misagent_copy_all(const DeviceHandle& device, const ServiceEndpoint& service) {
  std::unique_ptr<PlistService> agent;
  try {
    agent = std::make_unique<PlistService>(device, service, kMisagentService);
  } catch (const DeviceError&) {
    throw DeviceError(misagent_error_code(misagent_errc::conn_failed),
                      fmt::format("could not connect to {}: {}", kMisagentService,
                                  misagent_error_text(misagent_errc::conn_failed)));
  }
  return misagent_copy_all(*agent);
}

std::vector<std::string> misagent_copy_all(PlistChannel& agent) {
  // The status the agent reported; unknown until it has answered.
  std::int64_t status = misagent_errc::unknown_error;
  PlistNode reply;
  try {
    PlistNode request(plist_new_dict());
    plist_dict_set_item(request.get(), "MessageType", plist_new_string("CopyAll"));
    plist_dict_set_item(request.get(), "ProfileType", plist_new_string("Provisioning"));
    agent.send(request.get());
    reply = agent.receive(kReplyTimeoutMs);
  } catch (const DeviceError& e) {
    // A protocol error means that the agent answered with something unreadable; other channel
    // errors, a timeout among them, are reported as a lost connection.
    copy_failed(e.code() == DeviceErrorCode::protocol ? misagent_errc::plist_error : misagent_errc::conn_failed,
                status);
  }
  plist_t status_node = plist_dict_get_item(reply.get(), "Status");
  if (!status_node || plist_get_node_type(status_node) != PLIST_UINT) copy_failed(misagent_errc::plist_error, status);
  std::uint64_t value = 0;
  plist_get_uint_val(status_node, &value);
  // The unsigned node may carry a negative status, so its low 32 bits are read as signed:
  // 0xFFFFFFFF becomes -1.
  status = static_cast<std::int32_t>(value & 0xffffffffu);
  if (status != 0) copy_failed(misagent_errc::request_failed, status);

  std::vector<std::string> result;
  plist_t profiles = plist_dict_get_item(reply.get(), "Payload");
  // A zero status without a Payload array is an empty list, not an error.
  if (!profiles || plist_get_node_type(profiles) != PLIST_ARRAY) return result;
  uint32_t n = plist_array_get_size(profiles);
  for (uint32_t i = 0; i < n; ++i) {
    // Entries that are neither data nor string are skipped, so the result can be shorter than n.
    if (auto bytes = plist_bytes(plist_array_get_item(profiles, i))) result.push_back(std::move(*bytes));
  }
  return result;
}

}  // namespace velorin::ios
