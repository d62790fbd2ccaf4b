#pragma once
// A DTX connection to the developer tools service: the control channel (0) for
// capabilities and channel requests, selector calls on opened channels with their replies
// correlated by message identifier, and acknowledgements for what the device sends on its
// own. A failure, a time-out or malformed framing breaks the connection for good: every
// later call fails with the same text.
//
// Threads: calls are serialised on the connection's lock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/base/mutex.h"
#include "velorin/ios/dtx/dtx_message.h"
#include "velorin/ios/dtx/keyed_archive.h"

namespace velorin::ios::dtx {

class DtxConnection {
 public:
  struct Options {
    std::chrono::milliseconds reply_timeout{10000};
  };

  explicit DtxConnection(std::unique_ptr<ByteStream> stream);
  DtxConnection(std::unique_ptr<ByteStream> stream, Options options);

  // Publishes ours on the control channel (_notifyOfPublishedCapabilities:); the device's
  // arrive on their own and are kept when seen.
  void announce_capabilities() EXCLUDES(mutex_);
  // Asks for a channel to the named service (_requestChannelWithCode:identifier:) and
  // returns its code. Throws DeviceError with the device's text when it refuses.
  std::int32_t open_channel(const std::string& identifier) EXCLUDES(mutex_);
  // Calls a selector with archived arguments. With a reply expected, waits for it and
  // returns it; an error reply throws DeviceError with the device's text.
  std::optional<Message> invoke(std::int32_t channel, const std::string& selector, const std::vector<NsValue>& args,
                                bool expect_reply = true) EXCLUDES(mutex_);

  // What the device published, once seen.
  std::optional<NsValue> device_capabilities() const EXCLUDES(mutex_);

 private:
  std::uint32_t send_call(std::int32_t channel, const std::string& selector, std::vector<AuxValue> args,
                          bool expect_reply) REQUIRES(mutex_);
  Message await_reply(std::uint32_t identifier, const std::string& selector) REQUIRES(mutex_);
  void handle_unsolicited(const Message& message) REQUIRES(mutex_);
  void check() const REQUIRES(mutex_);
  [[noreturn]] void fail(DeviceErrorCode code, const std::string& why) REQUIRES(mutex_);

  mutable Mutex mutex_;
  const std::unique_ptr<ByteStream> stream_ PT_GUARDED_BY(mutex_);
  MessageReader reader_ GUARDED_BY(mutex_);
  const Options options_;
  std::uint32_t next_identifier_ GUARDED_BY(mutex_) = 1;
  std::int32_t next_channel_ GUARDED_BY(mutex_) = 1;
  std::optional<NsValue> device_capabilities_ GUARDED_BY(mutex_);
  std::string failure_ GUARDED_BY(mutex_);  // why the connection broke, for every later call
  DeviceErrorCode failure_code_ GUARDED_BY(mutex_) = DeviceErrorCode::other;
};

// The location-simulation channel of the developer tools service.
class LocationSimulationChannel {
 public:
  static constexpr const char* service_identifier = "com.apple.instruments.server.services.LocationSimulation";

  // Opens the channel on the connection.
  explicit LocationSimulationChannel(std::shared_ptr<DtxConnection> connection);
  // simulateLocationWithLatitude:longitude:, done when the device has answered.
  void set(double latitude, double longitude);
  // stopLocationSimulation, done when the device has answered.
  void clear();

 private:
  std::shared_ptr<DtxConnection> connection_;
  std::int32_t channel_ = 0;
};

}  // namespace velorin::ios::dtx
