#include "velorin/ios/libimobiledevice_services.h"

#include <csignal>
#include <mutex>

#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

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

std::unique_ptr<DeviceWatch> LibimobiledeviceServices::watch_devices(std::function<void()> changed) {
  return usbmux_watch_devices(std::move(changed));
}

std::unique_ptr<LockdownSession> LibimobiledeviceServices::open_lockdown(
    const std::string& udid, const std::optional<std::string>& connection_type) {
  return LockdownClient::open(udid, connection_type);
}

std::optional<std::string> LibimobiledeviceServices::read_pair_record(const std::string& udid) {
  return usbmux_read_pair_record(udid);
}

std::shared_ptr<DeviceServices> make_device_services() { return std::make_shared<LibimobiledeviceServices>(); }

}  // namespace velorin::ios
