#pragma once
// Address search (MapTiler Geocoding with a configured key, else OpenStreetMap
// Nominatim) and the computer's rough position from its public IP address. Also the
// Nominatim throttle, at most one request per second for the whole program, which the
// place information shares.
//
// Blocking calls; any thread may call them, several at once.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "velorin/base/clock.h"
#include "velorin/base/deadline.h"
#include "velorin/base/json.h"

namespace velorin::geocoder {

// Each request of the look-up services ends when nothing arrives for TIMEOUT; a search,
// an IP location or a place's information as a whole answers within DEADLINE, however
// many services it asks.
inline constexpr std::chrono::seconds TIMEOUT{8};
inline constexpr std::chrono::seconds DEADLINE{8};

struct SearchResult {
  std::string name;
  double lat = 0.0;
  double lon = 0.0;
  json to_json() const;  // {"name", "lat", "lon"}
};

struct IpLocation {
  double lat = 0.0;  // 0, 0: no position known
  double lon = 0.0;
  std::string city;
  std::string country;
  std::string source = "ip";
  json to_json() const;  // {"lat", "lon", "city", "country", "source"}
};

// Up to `limit` matches for the text, best first; an empty list without a request for a
// query shorter than 2 characters after trimming. Throws std::exception whose what() is
// the failure's description when the service cannot be reached or answers with
// something unusable.
std::vector<SearchResult> search(const std::string& query, int limit = 5);

// The computer's position from its public IP address: the first IP service (given half
// the deadline), else the second. Throws (with the failure's description) only when the
// second service fails.
IpLocation locate_by_ip();

// A look-up's deadline, DEADLINE from now.
Deadline lookup_deadline();

// One GET with Velorin's User-Agent (http::user_agent), "Accept: application/json", the
// look-up timeout and `deadline`; the reply parsed as JSON. Throws http::RequestError.
json fetch_json(const std::string& url, const Deadline& deadline);

// Waits until one second has passed since the last Nominatim request of the program,
// holding the throttle's lock while it waits, then notes the time. Call it right before
// each Nominatim request. Throws http::RequestError, without waiting, when the turn would
// come after `deadline`.
void throttle(const Deadline& deadline);

// For tests: a clock and a sleep for the throttle (nullptr / empty restore the real
// ones), forgetting the last Nominatim request, the look-up timeout and the deadline.
void set_throttle_for_testing(const Clock* clock, std::function<void(double seconds)> sleep);
void reset_throttle_for_testing();
void set_timeout_for_testing(std::chrono::milliseconds timeout);
void set_deadline_for_testing(std::chrono::milliseconds deadline);

}  // namespace velorin::geocoder
