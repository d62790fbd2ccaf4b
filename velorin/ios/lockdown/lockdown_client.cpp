/*
 * Opens a lockdown session to a device, then reads values and starts services over it, turning
 * lockdown error codes into DeviceErrors with readable text. open() gets the device handle first,
 * then the link on it, and builds the client once both exist. Requests on link_ run under mutex_;
 * start_service expects the lock to be held already and is shared by the methods that start a
 * service. The endpoint it returns is handed on, with device_ or the udid, to code that makes its
 * own connection to that service.
 */
#include "velorin/ios/lockdown/lockdown_client.h"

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

// Both codes mean that the device has no such value, which the readers report as nullopt and not
// as a failure.
bool missing(int err) { return err == lockdown_errc::missing_value || err == lockdown_errc::missing_key; }

}  // namespace

// The choice rests on report.refused_record. When it is empty, lockdown's own code is kept; when
// it is set, the message names both the refusal and the later failure.
DeviceError open_failure(const std::string& udid, int err, const LockdownOpenReport& report) {
  std::string reason = lockdown_error_text(err);
  if (!report.detail.empty()) reason += " (" + report.detail + ")";
  if (report.refused_record.empty())
    return DeviceError(lockdown_error_code(err), fmt::format("lockdown session with {} failed: {}", udid, reason));
  // The device forgot this computer and was asked to pair again: what is left is the
  // user's Trust on the device, unless it must be unlocked or has gone first.
  DeviceErrorCode code = lockdown_error_code(err);
  // These three codes survive because the user cannot clear them by tapping Trust; timeout is kept
  // along with locked and device_gone.
  if (code != DeviceErrorCode::locked && code != DeviceErrorCode::device_gone && code != DeviceErrorCode::timeout)
    code = DeviceErrorCode::not_trusted;
  return DeviceError(code, fmt::format("lockdown session with {} failed: the iPhone no longer accepts this "
                                       "computer's pairing ({}), so it was asked to trust this computer again: {}",
                                       udid, report.refused_record, reason));
}

std::unique_ptr<LockdownClient> LockdownClient::open(const std::string& udid,
                                                     const std::optional<std::string>& connection_type) {
  DeviceHandle device = open_device(udid, connection_type);
  LockdownLinkHandle link;
  LockdownOpenReport report;
  int err = lockdown_link_open(device, udid, kLabel, link, report);
  // Both the code and the handle must be good. Success with an empty link becomes unknown_error,
  // so that the thrown error does not report a success.
  if (err != lockdown_errc::success || !link) {
    if (err == lockdown_errc::success) err = lockdown_errc::unknown_error;
    throw open_failure(udid, err, report);
  }
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<LockdownClient>(new LockdownClient(udid, std::move(device), std::move(link)));
}

LockdownClient::LockdownClient(std::string udid, DeviceHandle device, LockdownLinkHandle link)
    : udid_(std::move(udid)), device_(std::move(device)), link_(std::move(link)) {}

std::optional<std::string> LockdownClient::get_value(const std::string& key) {
  MutexLock lock(mutex_);
  PlistNode value;
  // No domain is named here, whereas developer_mode_status passes kAmfiDomain in the same place.
  int err = lockdown_link_get_value(*link_, nullptr, key, value);
  if (missing(err)) return std::nullopt;
  if (err != lockdown_errc::success) {
    throw DeviceError(lockdown_error_code(err),
                      fmt::format("reading {} from {} failed: {}", key, udid_, lockdown_error_text(err)));
  }
  return plist_scalar_text(value.get());
}

std::optional<bool> LockdownClient::developer_mode_status() {
  MutexLock lock(mutex_);
  PlistNode value;
  int err = lockdown_link_get_value(*link_, kAmfiDomain, "DeveloperModeStatus", value);
  if (missing(err)) return std::nullopt;
  if (err != lockdown_errc::success) {
    throw DeviceError(lockdown_error_code(err), fmt::format("reading the Developer Mode status of {} failed: {}",
                                                            udid_, lockdown_error_text(err)));
  }
  // An absent value or one of another type counts as unknown, not as false, so a caller can tell
  // "off" from "not reported".
  if (!value || plist_get_node_type(value.get()) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t enabled = 0;
  plist_get_bool_val(value.get(), &enabled);
  return enabled != 0;
}

LockdownClient::StartedService LockdownClient::start_named_service(const std::string& name) {
  // start_service requires this lock. Methods that already hold mutex_ call start_service
  // directly, since EXCLUDES(mutex_) bars them from this one.
  MutexLock lock(mutex_);
  return start_service(name);
}

ServiceEndpoint LockdownClient::start_service(const std::string& name) {
  ServiceEndpoint service;
  int err = lockdown_link_start_service(*link_, name, service);
  if (err != lockdown_errc::success) {
    throw DeviceError(lockdown_error_code(err),
                      fmt::format("could not start {} on {}: {}", name, udid_, lockdown_error_text(err)));
  }
  return service;
}

std::unique_ptr<LocationChannel> LockdownClient::start_simulate_location() {
  MutexLock lock(mutex_);
  // The lock stays held until the channel object is built, so other calls on this session wait for
  // that too.
  ServiceEndpoint service = start_service(kSimulateLocationService);
  return std::make_unique<SimulateLocationService>(device_, service);
}

std::unique_ptr<LocationChannel> LockdownClient::open_developer_tools_location() {
  // The clock starts before the service does, so lockdownd's own delay uses up part of the limit:
  // if starting takes 3 seconds, 7 are left for the connection and handshake.
  const Deadline deadline = deadline_in(kProxyConnectTimeout);
  // Going through start_named_service releases mutex_ before the proxy connection begins, so a
  // slow handshake does not hold up other calls on the session.
  StartedService proxy = start_named_service(core_device_proxy_service);
  return open_developer_tools_location_over(connect_core_device_proxy(udid_, proxy.port, proxy.tls, deadline));
}

std::vector<std::string> LockdownClient::copy_provisioning_profiles() {
  MutexLock lock(mutex_);
  ServiceEndpoint service = start_service(kMisagentService);
  return misagent_copy_all(device_, service);
}

std::unique_ptr<PlistChannel> LockdownClient::start_plist_service(const std::string& name) {
  MutexLock lock(mutex_);
  ServiceEndpoint service = start_service(name);
  return std::make_unique<PlistService>(device_, service, name);
}

}  // namespace velorin::ios
