/*
 * Keeps the events the fake devices applied in one list and counts sessions and services in maps,
 * each class behind its own mutex. record() appends an event, wakes the waiting threads and then
 * calls the observer. The event queries return copies, so callers can use them after the lock is
 * released.
 */
#include "fakes/fake_iphone/journal.h"

#include <cstdio>
#include <ctime>

namespace fake_iphone {

std::string describe(const LocationEvent& event) {
  auto seconds = std::chrono::system_clock::to_time_t(event.time);
  // The remainder is the part within the second: 1500 ms since the epoch prints as .500 after
  // second 1.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024-05.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  std::string line = std::string(stamp) + " " + event.udid;
  if (event.kind == LocationEvent::Kind::set) {
    line += " set " + event.latitude_text + " " + event.longitude_text;
  } else {
    line += " clear";
  }
  line += " via " + event.service + " (" + connection_type_name(event.connection) + ")";
  return line;
}

void Journal::record(LocationEvent event) {
  std::function<void(const LocationEvent&)> observer;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // Copied so that it can run after the lock is released: an observer that calls back into the
    // journal would otherwise deadlock on the mutex, which is not recursive.
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(event);
}

std::vector<LocationEvent> Journal::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LocationEvent> Journal::events_for(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  std::vector<LocationEvent> found;
  for (const auto& event : events_) {
    if (event.udid == udid) found.push_back(event);
  }
  return found;
}

std::size_t Journal::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool Journal::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

// The predicate runs with mutex_ held, so it must use the vector it is given and not call the
// journal. It is tried once before any waiting, then after each wake-up.
bool Journal::wait_until(const std::function<bool(const std::vector<LocationEvent>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

void Journal::set_observer(std::function<void(const LocationEvent&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Leaves the observer in place; wait_for_count then counts from zero again.
void Journal::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void Counters::count_session(const std::string& udid) {
  std::lock_guard lock(mutex_);
  ++sessions_[udid];
}

void Counters::count_service(const std::string& udid, const std::string& service) {
  std::lock_guard lock(mutex_);
  ++services_[{udid, service}];
}

int Counters::sessions_started(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [device, count] : sessions_) {
    if (udid.empty() || device == udid) total += count;
  }
  return total;
}

int Counters::services_started(const std::string& service, const std::string& udid) const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [key, count] : services_) {
    if (key.second == service && (udid.empty() || key.first == udid)) total += count;
  }
  return total;
}

}  // namespace fake_iphone
