#include "velorin/ios/mux_device_services.h"

#include <csignal>
#include <mutex>

#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

// A device that drops a connection must fail the write, not end the process: the TLS
// layer writes to the socket without MSG_NOSIGNAL.
void ignore_sigpipe() {
#if !defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
#endif
}

}  // namespace

MuxDeviceServices::MuxDeviceServices() { ignore_sigpipe(); }

std::vector<MuxDevice> MuxDeviceServices::list_devices() { return usbmux_list_devices(); }

std::unique_ptr<DeviceWatch> MuxDeviceServices::watch_devices(std::function<void()> changed) {
  return usbmux_watch_devices(std::move(changed));
}

std::unique_ptr<LockdownSession> MuxDeviceServices::open_lockdown(const std::string& udid,
                                                                  const std::optional<std::string>& connection_type) {
  return LockdownClient::open(udid, connection_type);
}

std::optional<std::string> MuxDeviceServices::read_pair_record(const std::string& udid) {
  return usbmux_read_pair_record(udid);
}

std::shared_ptr<DeviceServices> make_device_services() { return std::make_shared<MuxDeviceServices>(); }

}  // namespace velorin::ios
