// DeviceServices::open_location_simulation: one lockdown session decides the route and
// starts it. Before iOS 17 the simulate-location service is tried first; the tunnel route
// serves iOS 17 and later, and any older device whose service cannot be used.
#include "velorin/ios/location_route.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "velorin/ios/device_services.h"

namespace velorin::ios {

namespace {

// The whole text read as a non-negative integer, or nullopt.
std::optional<int> whole_number(const std::string& text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int major_ios_version(const std::string& version) {
  return whole_number(version.substr(0, version.find('.'))).value_or(15);
}

int minor_ios_version(const std::string& version) {
  const auto dot = version.find('.');
  if (dot == std::string::npos) return 0;
  const auto end = version.find('.', dot + 1);
  return whole_number(version.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1)).value_or(0);
}

bool lacks_core_device_proxy(const std::string& version) {
  return major_ios_version(version) == first_tunnel_ios_version && minor_ios_version(version) < 4;
}

std::unique_ptr<LocationSimulation> DeviceServices::open_location_simulation(const std::string& udid,
                                                                             const LocationSetUp& set_up) {
  std::unique_ptr<LockdownSession> session = open_lockdown(udid);
  const std::string version = session->get_value("ProductVersion").value_or(unknown_ios_version);
  auto ready = [&](std::unique_ptr<LocationChannel> channel, LocationRoute route) {
    auto simulation = std::make_unique<LocationSimulation>(std::move(channel), udid, route, version);
    if (set_up.first_position) simulation->set(set_up.first_position->first, set_up.first_position->second);
    return simulation;
  };

  // The reason a mount was not possible, which names the fix better than the tunnel
  // route's failure on an older device.
  std::optional<DeviceError> mount_failure;
  auto mount = [&]() {
    try {
      set_up.mount_developer_image(*session, version);
      return true;
    } catch (const DeviceError& e) {
      mount_failure = e;
      return false;
    }
  };

  bool legacy_refused = false;
  if (major_ios_version(version) < first_tunnel_ios_version) {
    try {
      return ready(session->start_simulate_location(), LocationRoute::simulate_location_service);
    } catch (const DeviceError& e) {
      // A phone that stopped answering, or went, would not do better over the tunnel;
      // its lockdown session is spent.
      if (e.code() == DeviceErrorCode::timeout || e.code() == DeviceErrorCode::device_gone) throw;
      legacy_refused = e.code() == DeviceErrorCode::service_refused;
      bool retried = false;
      if (e.code() == DeviceErrorCode::service_refused && set_up.mount_developer_image && mount()) {
        retried = true;
        try {
          return ready(session->start_simulate_location(), LocationRoute::simulate_location_service);
        } catch (const std::exception& again) {
          if (set_up.legacy_unavailable) set_up.legacy_unavailable(again.what());
        }
      }
      if (!retried && set_up.legacy_unavailable) set_up.legacy_unavailable(e.what());
    } catch (const std::exception& e) {
      if (set_up.legacy_unavailable) set_up.legacy_unavailable(e.what());
    }
  }
  if (lacks_core_device_proxy(version)) throw DeviceError(DeviceErrorCode::unsupported, unsupported_ios17_text);
  if (set_up.opening_tunnel) set_up.opening_tunnel(version);
  try {
    return ready(session->open_developer_tools_location(), LocationRoute::developer_tools);
  } catch (const DeviceError& e) {
    if (mount_failure) throw *mount_failure;
    if (legacy_refused && !set_up.mount_developer_image)
      throw DeviceError(DeviceErrorCode::image_missing,
                        fmt::format("the iPhone refused the location service, so its developer disk image is "
                                    "probably not mounted; the tunnel route failed too: {}",
                                    e.what()));
    if (e.code() != DeviceErrorCode::developer_unavailable || !set_up.mount_developer_image) throw;
    if (!mount()) throw *mount_failure;
  }
  return ready(session->open_developer_tools_location(), LocationRoute::developer_tools);
}

}  // namespace velorin::ios
