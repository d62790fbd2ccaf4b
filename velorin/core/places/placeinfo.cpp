/*
 * Builds the JSON record for a point from a weather request and a reverse geocoding request, and
 * keeps it in a cache shared by all threads. place_info first looks in the cache; on a miss it
 * runs weather_part and reverse_part side by side and merges what they found. Those two turn
 * exceptions into error texts, so one failed request leaves the other's members in place. The
 * members that depend on the current time are worked out afresh on each call, after the cache
 * step. The clock can be swapped, which lets tests move time.
 */
#include "velorin/core/places/placeinfo.h"

#include "velorin/base/clock.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "velorin/base/mutex.h"
#include "velorin/base/config.h"
#include "velorin/core/places/geocoder.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_values.h"
#include "velorin/base/rounding.h"
#include "velorin/base/utf8.h"

namespace velorin::placeinfo {
namespace {

// Held only while the map is used, not during the requests. Two threads that miss the same cell
// may therefore both fetch it, and the later one's record replaces the earlier one's.
Mutex _cache_lock;
// Cell (latitude and longitude rounded to 2 decimals) -> (monotonic time stored, record).
std::map<std::pair<double, double>, std::pair<double, json>> _cache GUARDED_BY(_cache_lock);
// Null stands for the system clock. Atomic because place_info may read it on one thread while
// another sets it.
std::atomic<const Clock*> g_clock{nullptr};

const Clock& clock() {
  const Clock* c = g_clock.load();
  return c ? *c : SystemClock::instance();
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A missing or non-numeric value becomes null, so the member is still present in the record.
json number_or_null(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return nullptr;
  return it->get<double>();
}

}  // namespace

std::string WEATHER(int code) {
  switch (code) {
    case 0: return "Clear";
    case 1: return "Mostly clear";
    case 2: return "Partly cloudy";
    case 3: return "Cloudy";
    case 45: case 48: return "Fog";
    case 51: return "Light drizzle";
    case 53: return "Drizzle";
    case 55: return "Heavy drizzle";
    case 56: case 57: return "Freezing drizzle";
    case 61: return "Light rain";
    case 63: return "Rain";
    case 65: return "Heavy rain";
    case 66: case 67: return "Freezing rain";
    case 71: return "Light snow";
    case 73: return "Snow";
    case 75: return "Heavy snow";
    case 77: return "Snow grains";
    case 80: case 81: return "Showers";
    case 82: return "Heavy showers";
    case 85: case 86: return "Snow showers";
    case 95: return "Thunderstorm";
    case 96: case 99: return "Thunderstorm with hail";
    default: return "";
  }
}

long pc_utc_offset_s(double wall_time) {
  // floor, not a plain cast, so that times before the epoch go to the earlier second: -0.5 becomes
  // -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(wall_time));
  std::tm local{};
#if defined(_WIN32)
  // The local wall time read back as if it were UTC, less the moment itself.
  if (localtime_s(&local, &t) != 0) return 0;
  // At 08:00 UTC with a local time of 10:00, reading 10:00 as UTC gives a value 7200 greater than
  // t, which is the offset.
  return static_cast<long>(::_mkgmtime(&local) - t);  // includes daylight saving time when in force
#else
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;  // includes daylight saving time when in force
#endif
}

namespace {

json weather(double lat, double lon, const Deadline& deadline) {
  // With timezone=auto the service answers with the place's own zone and offset, which place_info
  // needs for the local time.
  json reply = geocoder::fetch_json(config::service_url("open_meteo") + "/v1/forecast?latitude=" + fixed(lat, 4) +
                                        "&longitude=" + fixed(lon, 4) +
                                        "&timezone=auto&current=temperature_2m%2Cweather_code%2Cis_day%2Cwind_speed_10m",
                                    deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  long long utc_offset = 0;
  if (auto it = reply.find("utc_offset_seconds"); it != reply.end()) {
    // The bound keeps the cast below, and the later addition to the current time, within the range
    // of their types. A reply without the member counts as offset 0.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || std::fabs(it->get<double>()) > 1e9) {
      throw http::RequestError("the reply's \"utc_offset_seconds\" is not a number");
    }
    utc_offset = static_cast<long long>(std::trunc(it->get<double>()));
  }
  // Without current conditions the object stays empty: the numbers below become null, the text
  // empty and is_day true.
  json current = json::object();
  if (auto it = reply.find("current"); it != reply.end() && !it->is_null()) {
    if (!it->is_object()) throw http::RequestError("the reply's \"current\" is not an object");
    current = *it;
  }
  std::string weather_text;
  if (auto it = current.find("weather_code"); it != current.end() && it->is_number()) {
    double code = it->get<double>();
    // Only a whole number can be a code: 61.0 gives "Light rain", 61.5 gives no text. The bound
    // keeps the cast to int defined.
    if (code == std::trunc(code) && std::fabs(code) < 1000) weather_text = WEATHER(static_cast<int>(code));
  }
  json w = json::object();
  w["timezone"] = string_field(reply, "timezone");
  w["utc_offset_s"] = utc_offset;
  w["temp_c"] = number_or_null(current, "temperature_2m");
  w["wind_kmh"] = number_or_null(current, "wind_speed_10m");
  w["weather"] = weather_text;
  w["is_day"] = current.contains("is_day") ? truthy(current["is_day"]) : true;
  return w;
}

// A reverse look-up that the service answered without an address.
class NoAddress : public http::RequestError {
 public:
  using http::RequestError::RequestError;
};

json reverse_geocode(double lat, double lon, const Deadline& deadline) {
  // The wait for a turn comes out of the same deadline as the request that follows.
  geocoder::throttle(deadline);
  json reply = geocoder::fetch_json(config::service_url("nominatim") +
                                        "/reverse?format=jsonv2&zoom=10&accept-language=en&lat=" + fixed(lat, 6) +
                                        "&lon=" + fixed(lon, 6),
                                    deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  // Nominatim's answer where there is no address (at sea, say): {"error": "Unable to geocode"}.
  if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
    // Thrown as its own type so that reverse_part can tell "no address" from a failed request and
    // keep the empty members.
    throw NoAddress(error->is_string() && !error->get_ref<const std::string&>().empty()
                        ? error->get<std::string>()
                        : std::string("no address here"));
  }
  json address = json::object();
  if (auto it = reply.find("address"); it != reply.end() && !it->is_null()) {
    if (!it->is_object()) throw http::RequestError("the reply's \"address\" is not an object");
    address = *it;
  }
  std::string place;
  // From the most local name to the widest, the first that is not empty wins: an address with only
  // a county and a state gives the county.
  for (const char* key : {"city", "town", "village", "county", "state"}) {
    place = string_field(address, key);
    if (!place.empty()) break;
  }
  json r = json::object();
  r["country"] = string_field(address, "country");
  r["country_code"] = utf8::ascii_upper(string_field(address, "country_code"));
  r["place"] = place;
  return r;
}

// What one look-up found: its members, and why it failed (a reverse look-up where there is
// no address has both: its members, empty, and the service's reason).
struct Found {
  json members = json::object();
  std::optional<std::string> error;
};

// Runs as the body of a std::thread, where an exception that escaped would end the program; it has
// to come back as text in Found.
Found weather_part(double lat, double lon, const Deadline& deadline) {
  try {
    return {weather(lat, lon, deadline), std::nullopt};
  } catch (const std::exception& e) {
    return {json::object(), e.what()};
  }
}

// Must not let an exception out either: place_info calls it while the weather thread is running,
// and destroying a thread that is not joined ends the program.
Found reverse_part(double lat, double lon, const Deadline& deadline) {
  try {
    return {reverse_geocode(lat, lon, deadline), std::nullopt};
  } catch (const NoAddress& e) {
    // The fields stay, empty, and the reason tells the page that no address is here.
    return {json{{"country", ""}, {"country_code", ""}, {"place", ""}}, e.what()};
  } catch (const std::exception& e) {
    return {json::object(), e.what()};
  }
}

}  // namespace

json place_info(double lat, double lon) {
  // The key of the cache: 47.3769, 8.5417 falls in the cell 47.38, 8.54, as does every point that
  // rounds to the same pair.
  const std::pair<double, double> cell{round_to(lat, 2), round_to(lon, 2)};
  std::optional<json> cached;
  {
    MutexLock lock(_cache_lock);
    auto it = _cache.find(cell);
    // The record is copied out under the lock, since another thread may clear the map right after.
    // The monotonic clock keeps an entry's age right when the computer's time is changed.
    if (it != _cache.end() && clock().monotonic() - it->second.first < CACHE_SECONDS) cached = it->second.second;
  }
  json record;
  if (cached) {
    record = std::move(*cached);
  } else {
    record = json::object();
    record["lat"] = lat;
    record["lon"] = lon;
    // Both look-ups run at once, within one deadline: the weather on a thread of its own.
    const Deadline deadline = geocoder::lookup_deadline();
    Found weather_found, reverse_found;
    // Captures the locals by reference, so the thread has to be joined before they go out of
    // scope.
    auto look_up_weather = [&] { weather_found = weather_part(lat, lon, deadline); };
    std::thread weather_thread;
    try {
      weather_thread = std::thread(look_up_weather);
    } catch (const std::system_error&) {
      look_up_weather();  // no thread to be had: one after the other, still within the deadline
    }
    reverse_found = reverse_part(lat, lon, deadline);
    // weather_found may be read only after this. The thread is not joinable when the look-up
    // already ran on this one.
    if (weather_thread.joinable()) weather_thread.join();

    json errors = json::array();
    // Weather comes first whichever request finished first, so the order of the errors is fixed.
    // Members and error are both looked at, as a place without an address has both.
    for (const auto& [found, prefix] : {std::pair{&weather_found, "weather: "}, std::pair{&reverse_found, "country: "}}) {
      for (auto it = found->members.begin(); it != found->members.end(); ++it) record[it.key()] = it.value();
      if (found->error) errors.push_back(prefix + *found->error);
    }
    record["errors"] = std::move(errors);
    MutexLock lock(_cache_lock);
    // Checked before the insertion, so the map can reach 201 cells; the next store then empties it
    // and leaves one.
    if (_cache.size() > CACHE_LIMIT) _cache.clear();
    // Stored before the members below are added, so a cached record carries no outdated local
    // time.
    _cache[cell] = {clock().monotonic(), record};
  }

  // Read once, so that both offsets and the local time refer to the same moment.
  const double now = clock().wall();
  const long pc_offset = pc_utc_offset_s(now);
  record["pc_utc_offset_s"] = pc_offset;
  if (record.contains("utc_offset_s")) {
    long long offset = record["utc_offset_s"].get<long long>();
    // Shifting the time by the offset and reading it as UTC gives the place's wall clock: 08:00
    // UTC with an offset of 7200 shows 10:00.
    std::time_t t = static_cast<std::time_t>(std::floor(now)) + static_cast<std::time_t>(offset);
    const std::tm utc = utc_calendar(t);
    char hhmm[16];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", utc.tm_hour, utc.tm_min);
    record["local_time"] = hhmm;
    // Compares offsets, not zone names: two zones that are both at 3600 now do not differ.
    record["offset_differs"] = offset != pc_offset;
  }
  return record;
}

// Only the pointer is kept, so the clock must outlive its use here.
void set_clock_for_testing(const Clock* c) { g_clock = c; }

// Counts expired cells too, as these stay until they are overwritten or the map is emptied.
std::size_t cache_size_for_testing() {
  MutexLock lock(_cache_lock);
  return _cache.size();
}

void clear_cache_for_testing() {
  MutexLock lock(_cache_lock);
  _cache.clear();
}

}  // namespace velorin::placeinfo
