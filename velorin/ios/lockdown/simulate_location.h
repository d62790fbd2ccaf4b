#pragma once
// com.apple.dt.simulatelocation, the developer simulate-location service before iOS 17.
// Wire format, all integers 32-bit big-endian: set is 0, then the latitude and the
// longitude each as a length and that many bytes of decimal text; clear is 1. The device
// never answers: a set or a clear is done when the device has read it, so a slow device
// paces its sender and never falls behind by more than the message it is working on.
// Each instance serialises its own calls; any thread.
#include <chrono>
#include <string>

#include "velorin/base/mutex.h"
#include "velorin/ios/device_services.h"
#include "velorin/ios/lockdown/device_connection.h"

namespace velorin::ios {

inline constexpr const char* kSimulateLocationService = "com.apple.dt.simulatelocation";

class SimulateLocationService final : public LocationChannel {
 public:
  // Connects to the service that a lockdown session has started.
  SimulateLocationService(DeviceHandle device, const ServiceEndpoint& service);

  // How long the device may take to read a message before the connection counts as
  // stuck.
  static constexpr std::chrono::milliseconds read_limit{5000};

  void set(double lat, double lon) override;
  void clear() override;

  // The bytes of one set or clear message.
  static std::string encode_set(double lat, double lon);
  static std::string encode_clear();
  // A coordinate as the device reads it: plain decimal, the shortest text that reads
  // back as the same double, never an exponent.
  static std::string coordinate_text(double value);

 private:
  void send(const std::string& message) EXCLUDES(mutex_);

  Mutex mutex_;
  ServiceConnection connection_ GUARDED_BY(mutex_);
};

}  // namespace velorin::ios
