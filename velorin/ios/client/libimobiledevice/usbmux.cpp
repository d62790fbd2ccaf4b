/*
 * Lists the attached devices, watches for changes among them and reads stored pair records, all
 * through libusbmuxd. What the library allocates is put under an owner right after the call and
 * copied into the program's own types, so no library memory reaches the callers. Failed listings
 * and reads throw DeviceError with a text built from the result and errno, which is why errno is
 * cleared before and saved directly after those calls. A watch that cannot start gives null
 * instead, and a missing record gives an empty optional.
 */
#include "velorin/ios/usbmux.h"

#include <usbmuxd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velorin::ios {
namespace {

// libusbmuxd answers -1 when it cannot reach the multiplexer (errno says why) and the
// negated result code or errno otherwise.
std::string usbmux_failure(int result, int saved_errno) {
  if (result == -1) {
    return saved_errno ? fmt::format("cannot reach usbmuxd: {}", std::strerror(saved_errno)) : "cannot reach usbmuxd";
  }
  // The result is negative here and strerror wants the positive number: -32 is printed as it is
  // but looked up as 32.
  return fmt::format("usbmuxd error {} ({})", result, std::strerror(-result));
}

// The multiplexer's result code for an unknown device or a missing record.
constexpr int kResultBadDevice = 2;

// The library wants the address of the list pointer. The by-value parameter supplies one, so
// unique_ptr can own the list.
struct DeviceListFree {
  void operator()(usbmuxd_device_info_t* list) const { usbmuxd_device_list_free(&list); }
};

// The object's lifetime is the subscription. The library keeps `this` as its callback argument, so
// the object must stay at one address: it cannot be copied and is handed out by pointer.
class UsbmuxWatch final : public DeviceWatch {
 public:
  explicit UsbmuxWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~UsbmuxWatch() override {
    // Runs before changed_ is destroyed, so no event can call a dead function. As it waits for the
    // event thread, a watch must not be destroyed from inside its own callback.
    if (context_) usbmuxd_events_unsubscribe(context_);  // joins the event thread
  }
  UsbmuxWatch(const UsbmuxWatch&) = delete;
  UsbmuxWatch& operator=(const UsbmuxWatch&) = delete;

  bool start() { return usbmuxd_events_subscribe(&context_, &UsbmuxWatch::on_event, this) == 0 && context_; }

 private:
  // Called on the library's event thread. The kind of event is not passed on, so `changed` only
  // learns that something happened and has to list the devices again to see what.
  static void on_event(const usbmuxd_event_t* event, void* self) {
    if (event) static_cast<UsbmuxWatch*>(self)->changed_();
  }

  std::function<void()> changed_;
  usbmuxd_subscription_context_t context_ = nullptr;
};

}  // namespace

std::unique_ptr<DeviceWatch> usbmux_watch_devices(std::function<void()> changed) {
  auto watch = std::make_unique<UsbmuxWatch>(std::move(changed));
  if (!watch->start()) return nullptr;
  return watch;
}

std::string connection_type_text(int conn_type) {
  switch (conn_type) {
    case CONNECTION_TYPE_USB: return "USB";
    case CONNECTION_TYPE_NETWORK: return "Network";
    default: return {};
  }
}

std::vector<MuxDevice> usbmux_list_devices() {
  usbmuxd_device_info_t* raw = nullptr;
  // A successful call need not reset errno, so a value left by earlier code could otherwise be
  // reported as the reason for this failure.
  errno = 0;
  int count = usbmuxd_get_device_list(&raw);
  int saved_errno = errno;
  std::unique_ptr<usbmuxd_device_info_t, DeviceListFree> list(raw);
  // Checked after `list` has taken ownership and before the count is cast: a negative count would
  // become a huge size in reserve.
  if (count < 0) throw DeviceError(usbmux_failure(count, saved_errno));
  std::vector<MuxDevice> devices;
  devices.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const usbmuxd_device_info_t& entry = raw[i];
    MuxDevice device;
    // Reads no further than the array itself, even if the UDID fills it without a terminating
    // zero.
    device.udid.assign(entry.udid, strnlen(entry.udid, sizeof entry.udid));
    device.connection_type = connection_type_text(entry.conn_type);
    device.handle = entry.handle;
    device.text = fmt::format("MuxDevice(handle={}, product_id={}, udid={}, connection_type={})", entry.handle,
                              entry.product_id, device.udid, device.connection_type);
    devices.push_back(std::move(device));
  }
  return devices;
}

std::optional<std::string> usbmux_read_pair_record(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  errno = 0;
  int result = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
  int saved_errno = errno;
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  // The length is passed on because a record may contain zero bytes. Success with no data falls
  // through and counts as no record.
  if (result == 0 && data && size > 0) return std::string(data, size);
  // The multiplexer answers "bad device" when it keeps no record for this UDID.
  if (result == -kResultBadDevice || result == 0) return std::nullopt;
  throw DeviceError("reading the pair record failed: " + usbmux_failure(result, saved_errno));
}

}  // namespace velorin::ios
