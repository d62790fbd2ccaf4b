#pragma once
// The fake device's iOS 17 side: the com.apple.internal.devicecompute.CoreDeviceProxy
// lockdown service and everything reached through it. Each service connection becomes a
// tunnel: the CDTunnel handshake, then IPv6 packets carrying TCP to the device's tunnel
// address, where remote service discovery (RemoteXPC over HTTP/2) lists the services and
// the developer tools service (DTX) offers the location simulation channel.
//
// One object per fake device, shared by all its tunnels; every member is thread-safe.
// Sets and clears go to the device through TunnelDevice, which applies them as the
// device does (its set delay, its journal, its drop-after-sets fault). Each tunnel takes
// its TunnelSettings when it opens; drop_tunnels() ends every open tunnel at once.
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
  std::uint64_t tunnels_dropped = 0;   // closed by the device: drop_tunnels or a drop-after-sets fault
  std::uint64_t rsd_handshakes = 0;    // discovery handshakes sent
  std::uint64_t dvt_connections = 0;   // connections to the developer tools service
  std::uint64_t location_channels_opened = 0;
  std::uint64_t location_channels_refused = 0;
  std::uint64_t dvt_sets = 0;          // sets the device applied and answered
  std::uint64_t dvt_clears = 0;        // clears the device applied and answered
  std::uint64_t protocol_errors = 0;   // connections ended because the host broke a protocol
  std::uint64_t bad_settings = 0;      // tunnels refused because the device's settings are wrong
  std::string last_error;              // what the last of those was
};

struct TunnelSettings {
  // False: discovery lists no developer tools service, as on a device without its
  // developer disk image (or on 17.0 to 17.3).
  bool developer_image_mounted = true;
  // True: requests for the location simulation channel get an error reply.
  bool refuse_location_channel = false;
  // Developer tools messages with a larger body go out in fragments (0: never).
  std::size_t dvt_max_fragment_body = 0;
};

// What one tunnel needs of the device it runs on.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // A set or clear from the location channel, applied as the device applies them (may
  // block for the device's delay). False when the device now ends the tunnel instead of
  // answering.
  virtual bool apply_location_set(double latitude, double longitude) = 0;
  virtual bool apply_location_clear() = 0;
};

class CoreDeviceProxy {
 public:
  CoreDeviceProxy() = default;
  ~CoreDeviceProxy();  // drops every tunnel and waits until they are gone
  CoreDeviceProxy(const CoreDeviceProxy&) = delete;
  CoreDeviceProxy& operator=(const CoreDeviceProxy&) = delete;

  // Serves the service on a started service connection (after its TLS handshake) for the
  // device described by `info`; returns when the tunnel has ended.
  void serve(std::shared_ptr<ByteStream> connection, const RsdDeviceInfo& info, TunnelDevice& device,
             const TunnelSettings& settings = {});

  // Every open tunnel closes now, as when the device drops the tunnel mid-route.
  void drop_tunnels();
  // A tunnel that could not be served because the device is set up wrongly.
  void note_bad_settings(const std::string& text);

  CoreDeviceProxyCounters counters() const;
  // Waits until the counters satisfy `done`; false when `timeout` passes first.
  bool wait_for(const std::function<bool(const CoreDeviceProxyCounters&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  class Tunnel;
  friend class Tunnel;

  void count(const std::function<void(CoreDeviceProxyCounters&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  CoreDeviceProxyCounters counters_;
  std::set<Tunnel*> tunnels_;
  bool closing_ = false;
};

}  // namespace fake_iphone::ios17
