#include "velorin/ios/lockdown/misagent.h"

#include <libimobiledevice/misagent.h>

#include <memory>

#include <fmt/format.h>

#include "velorin/ios/error_names.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

std::vector<std::string> misagent_copy_all(const DeviceHandle& device, const lockdownd_service_descriptor& service) {
  misagent_client_t raw = nullptr;
  // misagent_client_new takes a non-const descriptor but only reads it.
  lockdownd_service_descriptor copy = service;
  misagent_error_t err = misagent_client_new(device.get(), &copy, &raw);
  if (err != MISAGENT_E_SUCCESS || !raw) {
    throw DeviceError(misagent_error_code(err),
                      fmt::format("could not connect to {}: {}", kMisagentService, misagent_error_text(err)));
  }
  std::unique_ptr<misagent_client_private, decltype(&misagent_client_free)> client(raw, &misagent_client_free);

  plist_t profiles_raw = nullptr;
  err = misagent_copy_all(client.get(), &profiles_raw);
  PlistNode profiles(profiles_raw);
  if (err != MISAGENT_E_SUCCESS) {
    throw DeviceError(misagent_error_code(err), fmt::format("{} CopyAll failed: {}, status {}", kMisagentService,
                                                            misagent_error_text(err),
                                                            misagent_get_status_code(client.get())));
  }
  std::vector<std::string> result;
  if (!profiles || plist_get_node_type(profiles.get()) != PLIST_ARRAY) return result;
  uint32_t n = plist_array_get_size(profiles.get());
  for (uint32_t i = 0; i < n; ++i) {
    if (auto bytes = plist_bytes(plist_array_get_item(profiles.get(), i))) result.push_back(std::move(*bytes));
  }
  return result;
}

}  // namespace velorin::ios
