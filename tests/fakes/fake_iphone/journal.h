// What the fake devices saw: every location set and clear they applied, and counts
// of lockdown sessions and started services. Thread-safe; tests read it while the
// fake serves clients on its own threads.
#pragma once

#include "fakes/fake_iphone/device_config.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_iphone {

struct LocationEvent {
  enum class Kind { set, clear };

  std::chrono::system_clock::time_point time;  // when the device applied it
  std::string udid;
  Kind kind = Kind::set;
  double latitude = 0;   // sets only
  double longitude = 0;  // sets only
  std::string latitude_text;   // the coordinates as the client sent them
  std::string longitude_text;
  std::string service;  // the service that carried it, e.g. "com.apple.dt.simulatelocation"
  ConnectionType connection = ConnectionType::usb;
};

// One line for people: "2024-05-01T10:00:00.123Z <udid> set 48.85 2.35 via <service> (USB)".
std::string describe(const LocationEvent& event);

class Journal {
 public:
  void record(LocationEvent event);

  std::vector<LocationEvent> events() const;
  std::vector<LocationEvent> events_for(const std::string& udid) const;
  std::size_t size() const;

  // Waits until at least `count` events are recorded (or `predicate` holds over the
  // events), up to `timeout`. Returns whether it happened. Clients write and close
  // without waiting for the device, so tests wait here instead of sleeping.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_until(const std::function<bool(const std::vector<LocationEvent>&)>& predicate,
                  std::chrono::milliseconds timeout) const;

  // Called on the serving thread after each recorded event (velorin-fake-iphone prints).
  void set_observer(std::function<void(const LocationEvent&)> observer);

  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LocationEvent> events_;
  std::function<void(const LocationEvent&)> observer_;
};

class Counters {
 public:
  void count_session(const std::string& udid);
  void count_service(const std::string& udid, const std::string& service);

  // Lockdown sessions started (StartSession answered with success); an empty udid: all devices.
  int sessions_started(const std::string& udid = {}) const;
  // Services started by name (StartService answered with a port); an empty udid: all devices.
  int services_started(const std::string& service, const std::string& udid = {}) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> sessions_;
  std::map<std::pair<std::string, std::string>, int> services_;  // (udid, service)
};

}  // namespace fake_iphone
