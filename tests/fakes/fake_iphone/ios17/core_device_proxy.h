#pragma once
// The fake device's iOS 17 side: the com.apple.internal.devicecompute.CoreDeviceProxy
// lockdown service and everything reached through it. Each service connection becomes a
// tunnel: the CDTunnel handshake, then IPv6 packets carrying TCP to the device's tunnel
// address, where remote service discovery (RemoteXPC over HTTP/2) lists the services and
// the developer tools service (DTX) offers the location simulation channel.
//
// One object per fake device, shared by all its tunnels; every member is thread-safe.
// Failures to inject, for tests of clients:
//   drop_tunnel_after_sets(n)  the set after the next n sets closes its tunnel instead of
//                              taking effect (once)
//   drop_tunnels()             every open tunnel closes now
//   refuse_next_tunnels(n)     the next n tunnels end during the handshake, unanswered
//   set_refuse_location_channel(true)  the location channel request gets an error reply
//   set_set_delay(d)           every set is answered after d
//   developer image not mounted: discovery lists no developer tools service (as on a
//                              device without its developer disk image, or 17.0 to 17.3)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fakes/fake_iphone/ios17/byte_stream.h"
#include "fakes/fake_iphone/ios17/rsd.h"

namespace fake_iphone::ios17 {

inline constexpr char core_device_proxy_service[] = "com.apple.internal.devicecompute.CoreDeviceProxy";

struct CoreDeviceProxyCounters {
  std::uint64_t tunnels_opened = 0;    // handshakes answered
  std::uint64_t tunnels_open = 0;      // open right now
  std::uint64_t tunnels_refused = 0;   // ended by refuse_next_tunnels
  std::uint64_t tunnels_dropped = 0;   // closed by drop_tunnel_after_sets or drop_tunnels
  std::uint64_t rsd_handshakes = 0;    // discovery handshakes sent
  std::uint64_t dvt_connections = 0;   // connections to the developer tools service
  std::uint64_t location_channels_opened = 0;
  std::uint64_t location_channels_refused = 0;
  std::uint64_t dvt_sets = 0;
  std::uint64_t dvt_clears = 0;
  std::uint64_t protocol_errors = 0;   // connections ended because the host broke a protocol
  std::string last_protocol_error;
};

struct CoreDeviceProxyConfig {
  RsdDeviceInfo device;
  bool developer_image_mounted = true;
  // Developer tools messages with a larger body go out in fragments (0: never).
  std::size_t dvt_max_fragment_body = 0;
};

class CoreDeviceProxy {
 public:
  // Where the location simulation channel's sets and clears go (the device's journal).
  struct LocationSink {
    std::function<void(double latitude, double longitude)> set;
    std::function<void()> clear;
  };

  CoreDeviceProxy(CoreDeviceProxyConfig config, LocationSink sink);
  ~CoreDeviceProxy();  // drops every tunnel and waits until they are gone
  CoreDeviceProxy(const CoreDeviceProxy&) = delete;
  CoreDeviceProxy& operator=(const CoreDeviceProxy&) = delete;

  // Serves the service on a started service connection (after its TLS handshake);
  // returns when the tunnel has ended.
  void serve(std::shared_ptr<ByteStream> connection);

  void drop_tunnel_after_sets(std::uint64_t sets);
  void drop_tunnels();
  void refuse_next_tunnels(std::uint64_t count);
  void set_refuse_location_channel(bool refuse);
  void set_set_delay(std::chrono::milliseconds delay);
  void set_developer_image_mounted(bool mounted);  // applies to tunnels opened afterwards

  CoreDeviceProxyCounters counters() const;
  // Waits until the counters satisfy `done`; false when `timeout` passes first.
  bool wait_for(const std::function<bool(const CoreDeviceProxyCounters&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  class Tunnel;
  friend class Tunnel;

  void count(const std::function<void(CoreDeviceProxyCounters&)>& change);

  CoreDeviceProxyConfig config_;
  LocationSink sink_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  CoreDeviceProxyCounters counters_;
  std::set<Tunnel*> tunnels_;
  bool closing_ = false;
  std::optional<std::uint64_t> sets_before_drop_;
  std::uint64_t tunnels_to_refuse_ = 0;
  bool refuse_location_channel_ = false;
  std::chrono::milliseconds set_delay_{0};
};

}  // namespace fake_iphone::ios17
