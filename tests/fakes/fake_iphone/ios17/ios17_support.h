#pragma once
// iOS 17 and later on the fake iPhone: registers the
// com.apple.internal.devicecompute.CoreDeviceProxy lockdown service with a FakeIphone
// (started with StartService, over a TLS service connection), so that its devices on
// iOS 17.4 or later offer the tunnel, discovery and the developer tools location channel.
//
//   fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
//   fake_iphone::ios17::Ios17Support ios17(fake);
//   fake.attach({.udid = udid, .product_version = "17.5"});
//   ... a client sets a location through the tunnel ...
//   fake.journal().wait_for_count(1, 5s);   // service "com.apple.instruments.dtservicehub"
//   ios17.device(udid).counters().tunnels_opened;
//
// Failures to inject:
//  - the device's faults (FakeIphone::set_faults) apply to the location channel as to
//    the legacy service: set_delay delays each set and clear; drop_after_sets closes the
//    tunnel that carried the last set, which is journaled but not answered; and
//    refused_services with core_device_proxy_service refuses the tunnel at StartService;
//  - ios17.device(udid).drop_tunnels() drops the device's open tunnels at once;
//  - discovery lists the developer tools service only while the device's developer disk
//    image is mounted (DeviceConfig::developer_image_mounted, read when a tunnel opens);
//  - the device's service_settings under "core_device_proxy" (read when a tunnel opens):
//      {"developer_image_mounted": false}  discovery lists no developer tools service
//                                          even with the image mounted;
//      {"refuse_location_channel": true}   the location channel request gets an error;
//      {"dvt_max_fragment_body": N}        developer tools messages go out in fragments
//                                          of at most N bytes.
//
// The service stays registered for the fake's lifetime; this object may go first.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/ios17/core_device_proxy.h"

namespace fake_iphone::ios17 {

inline constexpr char tunnel_settings_key[] = "core_device_proxy";

// The tunnel settings of a device's service_settings (defaults for what is missing).
// Throws std::invalid_argument for a value of the wrong kind.
TunnelSettings tunnel_settings_from_json(const nlohmann::json& service_settings);

struct Ios17SupportOptions {
  // Devices from this iOS version on offer the service (CoreDeviceProxy came with iOS
  // 17.4); older ones, iOS 17.0 to 17.3.1 among them, answer StartService with
  // "InvalidService", as real ones do.
  int minimum_major_version = 17;
  int minimum_minor_version = 4;
};

class Ios17Support {
 public:
  explicit Ios17Support(FakeIphone& fake, Ios17SupportOptions options = {});

  // The tunnel side of the device with this UDID (made on first use); thread-safe.
  CoreDeviceProxy& device(const std::string& udid);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fake_iphone::ios17
