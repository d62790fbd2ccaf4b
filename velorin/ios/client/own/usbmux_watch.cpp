// The multiplexer's reports of devices attached and detached, over our own usbmux client:
// one connection sends Listen, and a thread of the watch's own reads what follows. The
// multiplexer then reports every device already attached, and each change after it.
#include <thread>

#include "velorin/base/logging.h"
#include "velorin/base/mutex.h"
#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/device_error.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

const log::Logger logger("velorin.usbmux");

// How long a multiplexer that cannot be reached waits before the next try.
constexpr auto kRetryInterval = std::chrono::seconds(1);
// The longest a wait for the next report lasts before the thread looks whether it is
// being stopped. Stopping shuts the connection down, which ends the wait at once; this
// bounds it on a system where that does not wake a waiting poll.
constexpr unsigned int kStopCheckMs = 500;

class OwnUsbmuxWatch final : public DeviceWatch {
 public:
  explicit OwnUsbmuxWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
  }
  ~OwnUsbmuxWatch() override {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      if (listening_ != invalid_native_socket) socket_shutdown(listening_);
    }
    wake_.notify_all();
    thread_.join();
  }
  OwnUsbmuxWatch(const OwnUsbmuxWatch&) = delete;
  OwnUsbmuxWatch& operator=(const OwnUsbmuxWatch&) = delete;

 private:
  bool stopping() {
    MutexLock lock(mutex_);
    return stopping_;
  }

  void run() {
    for (;;) {
      const bool reported = listen();
      if (stopping()) return;
      // Whatever the multiplexer listed went away with its connection.
      if (reported) changed_();
      MutexLock lock(mutex_);
      if (wake_.wait_for(lock, kRetryInterval, [this] {
            mutex_.assert_held();
            return stopping_;
          }))
        return;
    }
  }

  // Listens on one connection until it ends or the watch stops; true when the
  // multiplexer had accepted the Listen.
  bool listen() {
    bool accepted = false;
    try {
      listen_on(accepted);
    } catch (const DeviceError& e) {
      // Once per cause: a multiplexer that is not running is tried every second.
      if (!stopping() && last_failure_ != e.what()) logger.debug("device watch: {}", e.what());
      last_failure_ = e.what();
    }
    if (accepted) last_failure_.clear();
    return accepted;
  }

  void listen_on(bool& accepted) {
    MuxConnection mux;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      listening_ = mux.socket().native();
    }
    // The socket closes with `mux`; the destructor must not shut down a number reused.
    struct Forget {
      OwnUsbmuxWatch& watch;
      ~Forget() {
        MutexLock lock(watch.mutex_);
        watch.listening_ = invalid_native_socket;
      }
    } forget{*this};

    const std::uint32_t listen_tag = mux.send_request("Listen");
    while (!stopping()) {
      std::uint32_t tag = 0;
      PlistNode message = mux.next_message(kStopCheckMs, tag);
      if (!message) continue;
      const std::string type = plist_dict_string(message.get(), "MessageType");
      if (type == "Result" && tag == listen_tag) {
        const std::optional<std::uint64_t> result = usbmux_result(message.get());
        if (result != usbmux_result_ok)
          throw DeviceError("usbmuxd refused to report devices: " +
                            (result ? "error " + std::to_string(*result) : std::string("no result")));
        accepted = true;
      } else if (type == "Attached" || type == "Detached" || type == "Paired") {
        accepted = true;
        changed_();
      }
    }
  }

  std::function<void()> changed_;
  std::string last_failure_;  // the watch's thread only
  Mutex mutex_;
  ConditionVariable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  NativeSocket listening_ GUARDED_BY(mutex_) = invalid_native_socket;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatch> usbmux_watch_devices(std::function<void()> changed) {
  return std::make_unique<OwnUsbmuxWatch>(std::move(changed));
}

}  // namespace velorin::ios
