#include "velorin/ios/lockdown/lockdown_client.h"

#include <libimobiledevice/lockdown.h>

#include <chrono>

#include <fmt/format.h>

#include "velorin/ios/developer_tools_route.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/lockdown/misagent.h"
#include "velorin/ios/lockdown/plist_service.h"
#include "velorin/ios/lockdown/simulate_location.h"
#include "velorin/ios/plist_node.h"
#include "velorin/ios/tunnel/core_device_proxy.h"

namespace velorin::ios {
namespace {

constexpr const char* kLabel = "velorin";
constexpr const char* kAmfiDomain = "com.apple.security.mac.amfi";

// Connecting to a started CoreDeviceProxy and its TLS handshake.
constexpr std::chrono::seconds kProxyConnectTimeout{10};

}  // namespace

std::unique_ptr<LockdownClient> LockdownClient::open(const std::string& udid,
                                                     const std::optional<std::string>& connection_type) {
  DeviceHandle device = open_device(udid, connection_type);
  lockdownd_client_t raw = nullptr;
  lockdownd_error_t err = lockdownd_client_new_with_handshake(device.get(), &raw, kLabel);
  ClientHandle client(raw);
  if (err != LOCKDOWN_E_SUCCESS || !client) {
    throw DeviceError(lockdown_error_code(err),
                      fmt::format("lockdown session with {} failed: {}", udid, lockdown_error_text(err)));
  }
  return std::unique_ptr<LockdownClient>(new LockdownClient(udid, std::move(device), std::move(client)));
}

LockdownClient::LockdownClient(std::string udid, DeviceHandle device, ClientHandle client)
    : udid_(std::move(udid)), device_(std::move(device)), client_(std::move(client)) {}

std::optional<std::string> LockdownClient::get_value(const std::string& key) {
  MutexLock lock(mutex_);
  plist_t raw = nullptr;
  lockdownd_error_t err = lockdownd_get_value(client_.get(), nullptr, key.c_str(), &raw);
  PlistNode value(raw);
  if (err == LOCKDOWN_E_MISSING_VALUE || err == LOCKDOWN_E_MISSING_KEY) return std::nullopt;
  if (err != LOCKDOWN_E_SUCCESS) {
    throw DeviceError(lockdown_error_code(err),
                      fmt::format("reading {} from {} failed: {}", key, udid_, lockdown_error_text(err)));
  }
  return plist_scalar_text(value.get());
}

std::optional<bool> LockdownClient::developer_mode_status() {
  MutexLock lock(mutex_);
  plist_t raw = nullptr;
  lockdownd_error_t err = lockdownd_get_value(client_.get(), kAmfiDomain, "DeveloperModeStatus", &raw);
  PlistNode value(raw);
  if (err == LOCKDOWN_E_MISSING_VALUE || err == LOCKDOWN_E_MISSING_KEY) return std::nullopt;
  if (err != LOCKDOWN_E_SUCCESS) {
    throw DeviceError(lockdown_error_code(err), fmt::format("reading the Developer Mode status of {} failed: {}",
                                                            udid_, lockdown_error_text(err)));
  }
  if (!value || plist_get_node_type(value.get()) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t enabled = 0;
  plist_get_bool_val(value.get(), &enabled);
  return enabled != 0;
}

LockdownClient::StartedService LockdownClient::start_named_service(const std::string& name) {
  MutexLock lock(mutex_);
  ServiceDescriptor service = start_service(name.c_str());
  return {service->port, service->ssl_enabled != 0};
}

ServiceDescriptor LockdownClient::start_service(const char* name) {
  lockdownd_service_descriptor_t raw = nullptr;
  lockdownd_error_t err = lockdownd_start_service(client_.get(), name, &raw);
  ServiceDescriptor service(raw);
  if (err != LOCKDOWN_E_SUCCESS || !service) {
    throw DeviceError(lockdown_error_code(err),
                      fmt::format("could not start {} on {}: {}", name, udid_, lockdown_error_text(err)));
  }
  return service;
}

std::unique_ptr<LocationChannel> LockdownClient::start_simulate_location() {
  MutexLock lock(mutex_);
  ServiceDescriptor service = start_service(kSimulateLocationService);
  return std::make_unique<SimulateLocationService>(device_, *service);
}

std::unique_ptr<LocationChannel> LockdownClient::open_developer_tools_location() {
  const Deadline deadline = deadline_in(kProxyConnectTimeout);
  StartedService proxy = start_named_service(core_device_proxy_service);
  return open_developer_tools_location_over(connect_core_device_proxy(udid_, proxy.port, proxy.tls, deadline));
}

std::vector<std::string> LockdownClient::copy_provisioning_profiles() {
  MutexLock lock(mutex_);
  ServiceDescriptor service = start_service(kMisagentService);
  return misagent_copy_all(device_, *service);
}

std::unique_ptr<PlistChannel> LockdownClient::start_plist_service(const std::string& name) {
  MutexLock lock(mutex_);
  ServiceDescriptor service = start_service(name.c_str());
  return std::make_unique<PlistService>(device_, *service, name);
}

}  // namespace velorin::ios
