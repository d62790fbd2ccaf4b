#include "velorin/ios/libimobiledevice_services.h"

#include <csignal>
#include <mutex>

#include "velorin/ios/lockdown.h"
#include "velorin/ios/rsd_route.h"
#include "velorin/ios/tunnel/core_device_proxy.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

// Starting CoreDeviceProxy: the lockdown session, the service start and the TLS handshake.
constexpr std::chrono::seconds kProxyStartTimeout{10};

// A device that drops a connection must fail the write, not end the process: the TLS
// layer writes to the socket without MSG_NOSIGNAL.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

LibimobiledeviceServices::LibimobiledeviceServices() { ignore_sigpipe(); }

std::vector<MuxDevice> LibimobiledeviceServices::list_devices() { return usbmux_list_devices(); }

std::unique_ptr<LockdownSession> LibimobiledeviceServices::open_lockdown(
    const std::string& udid, const std::optional<std::string>& connection_type) {
  return LockdownClient::open(udid, connection_type);
}

std::optional<std::string> LibimobiledeviceServices::read_pair_record(const std::string& udid) {
  return usbmux_read_pair_record(udid);
}

std::shared_ptr<RsdTunnel> LibimobiledeviceServices::open_rsd_tunnel(const std::string& udid) {
  return open_rsd_tunnel_over(start_core_device_proxy(udid, deadline_in(kProxyStartTimeout)));
}

std::shared_ptr<RsdTunnel> LibimobiledeviceServices::open_rsd_tunnel_via(const std::string& udid,
                                                                       LockdownSession& session) {
  auto* lockdown = dynamic_cast<LockdownClient*>(&session);
  if (!lockdown) return open_rsd_tunnel(udid);
  const Deadline deadline = deadline_in(kProxyStartTimeout);
  LockdownClient::StartedService proxy = lockdown->start_named_service(core_device_proxy_service);
  return open_rsd_tunnel_over(connect_core_device_proxy(udid, proxy.port, proxy.tls, deadline));
}

std::shared_ptr<DvtService> LibimobiledeviceServices::open_dvt(const std::shared_ptr<RsdTunnel>& tunnel) {
  return open_developer_tools(tunnel);
}

std::shared_ptr<LocationSimulation> LibimobiledeviceServices::open_location_channel(
    const std::shared_ptr<DvtService>& dvt) {
  return open_location_simulation(dvt);
}

std::shared_ptr<DeviceServices> make_device_services() { return std::make_shared<LibimobiledeviceServices>(); }

}  // namespace velorin::ios
