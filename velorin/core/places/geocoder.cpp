/*
 * Turns address text into positions and finds the machine's rough position, through blocking HTTP
 * requests whose JSON replies are checked field by field. Both public look-ups create one Deadline
 * at the start and pass it down, so waiting for a turn and every request draw on the same budget.
 * Replies that cannot be used end as http::RequestError, except that a failure of the first IP
 * service leads on to the second. The throttle's clock, sleep and last call time are shared by all
 * threads and guarded by _lock, while the two time limits are atomics read without it.
 */
#include "velorin/core/places/geocoder.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "velorin/base/config.h"
#include "velorin/base/decimal.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_values.h"
#include "velorin/base/utf8.h"

namespace velorin::geocoder {
namespace {

std::atomic<long long> g_timeout_ms{std::chrono::milliseconds(TIMEOUT).count()};
std::atomic<long long> g_deadline_ms{std::chrono::milliseconds(DEADLINE).count()};

// The Nominatim throttle; a timed lock, so a look-up queued behind others gives up at its
// deadline.
std::timed_mutex _lock;
// In seconds of clock.monotonic(), not wall time. The starting 0.0 means no call yet: with a clock
// at 100.0 the wait comes to 0.0 + 1.0 - 100.0 = -99.0, so the first caller goes straight on.
double _last_call = 0.0;
// Null stands for the system clock. The pointer is not owned, so a clock set here must outlive its
// use by throttle.
const Clock* g_clock = nullptr;
std::function<void(double)> g_sleep;

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A number, or text that holds exactly one finite decimal number and nothing else
// (services send coordinates either way).
std::optional<double> as_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::optional<double> number = parse_decimal(value.get_ref<const std::string&>());
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The bounds are inclusive: a latitude of 90 or a longitude of -180 passes.
bool on_the_globe(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

// Throws where as_number returns nothing, so one unreadable coordinate fails the whole look-up
// instead of dropping that single result.
double require_number(const json& value, const char* what) {
  auto n = as_number(value);
  if (!n) throw http::RequestError(std::string("the reply's \"") + what + "\" is not a number");
  return *n;
}

std::vector<SearchResult> search_maptiler(const std::string& query, int limit, const std::string& key,
                                         const Deadline& deadline) {
  // The query is one path segment: a "/" in it is encoded, or it would start another.
  json reply = fetch_json(config::service_url("maptiler") + "/geocoding/" + http::percent_encode_segment(query) +
                              ".json?key=" + http::percent_encode(key) + "&limit=" + std::to_string(limit),
                          deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  std::vector<SearchResult> results;
  auto features = reply.find("features");
  // A missing or null list means no matches and gives an empty result; any other type that is not
  // a list is an error.
  if (features == reply.end() || features->is_null()) return results;
  if (!features->is_array()) throw http::RequestError("the reply's \"features\" is not a list");
  for (const json& feature : *features) {
    if (!feature.is_object()) throw http::RequestError("the reply has a malformed feature");
    auto center = feature.find("center");
    // A feature with no position (missing, null or an empty list) is skipped, so fewer results
    // than the reply's features may come back. A position that is present but too short, such as
    // [16.4], throws below.
    if (center == feature.end() || center->is_null() || (center->is_array() && center->empty())) continue;
    if (!center->is_array() || center->size() < 2) throw http::RequestError("the reply has a malformed \"center\"");
    // The service puts longitude first while SearchResult takes latitude first, hence index 1
    // before index 0: [16.37, 48.21] becomes lat 48.21, lon 16.37.
    results.push_back(SearchResult{string_field(feature, "place_name"), require_number((*center)[1], "center"),
                                   require_number((*center)[0], "center")});
  }
  return results;
}

std::vector<SearchResult> search_nominatim(const std::string& query, int limit, const Deadline& deadline) {
  // Must come before the request. The time spent waiting here counts against the same deadline, so
  // the request gets only what is left.
  throttle(deadline);
  json reply = fetch_json(config::service_url("nominatim") + "/search?format=json&limit=" + std::to_string(limit) +
                              "&q=" + http::percent_encode(query),
                          deadline);
  if (!reply.is_array()) throw http::RequestError("the reply is not a list");
  std::vector<SearchResult> results;
  for (const json& entry : reply) {
    // The keys must be known to exist before entry["lat"] is read below, because operator[] on a
    // const json object does not allow a missing key. A null value passes this test and is refused
    // by require_number.
    if (!entry.is_object() || !entry.contains("lat") || !entry.contains("lon")) {
      throw http::RequestError("a result has no position");
    }
    results.push_back(
        SearchResult{string_field(entry, "display_name"), require_number(entry["lat"], "lat"), require_number(entry["lon"], "lon")});
  }
  return results;
}

}  // namespace

json SearchResult::to_json() const {
  json j = json::object();
  j["name"] = name;
  j["lat"] = lat;
  j["lon"] = lon;
  return j;
}

json IpLocation::to_json() const {
  json j = json::object();
  j["lat"] = lat;
  j["lon"] = lon;
  j["city"] = city;
  j["country"] = country;
  j["source"] = source;
  return j;
}

Deadline lookup_deadline() { return Deadline(std::chrono::milliseconds(g_deadline_ms.load())); }

json fetch_json(const std::string& url, const Deadline& deadline) {
  return get_json_within(url, std::chrono::milliseconds(g_timeout_ms.load()), deadline);
}

// The lock stays held during the sleep, which makes callers queue. If three arrive together at
// 10.0 after a pause, the first goes at 10.0, the second sleeps until 11.0, and the third then
// gets the lock and sleeps until 12.0.
void throttle(const Deadline& deadline) {
  std::unique_lock lock(_lock, std::defer_lock);
  if (!lock.try_lock_for(deadline.left())) throw http::RequestError(deadline.missed_text());
  const Clock& clock = g_clock ? *g_clock : SystemClock::instance();
  // With the last call at 50.0 and the clock at 50.3 the wait is 0.7 seconds; at 52.0 it is -1.0
  // and nobody sleeps.
  double wait = _last_call + 1.0 - clock.monotonic();
  // The time left is asked again because queueing for the lock has used some of it. Throwing here
  // leaves _last_call as it was, so a request that was never sent does not delay the next caller.
  if (wait > std::chrono::duration<double>(deadline.left()).count()) throw http::RequestError(deadline.missed_text());
  if (wait > 0) (g_sleep ? g_sleep : real_sleep)(wait);
  // The clock is read again after the sleep, so the next second counts from when the caller really
  // goes on, even if the sleep ran long.
  _last_call = clock.monotonic();
}

std::vector<SearchResult> search(const std::string& query_in, int limit) {
  std::string query(utf8::trim_ascii(query_in));
  if (utf8::length(query) < 2) return {};
  const Deadline deadline = lookup_deadline();
  std::string key = config::maptiler_key();
  // A configured key decides the service for good: when MapTiler fails, the exception goes to the
  // caller and Nominatim is not tried.
  if (!key.empty()) return search_maptiler(query, limit, key, deadline);
  return search_nominatim(query, limit, deadline);
}

IpLocation locate_by_ip() {
  // The first service has half the time, so a slow one leaves the second its chance.
  const Deadline deadline = lookup_deadline();
  try {
    json reply = fetch_json(config::service_url("ip_primary") + "/", deadline.within(deadline.budget() / 2));
    if (reply.is_object()) {
      auto success = reply.find("success");
      // Only a boolean false counts as a refusal; a reply without the field, or with another type
      // in it, is taken as a success.
      bool succeeded = success == reply.end() || !(success->is_boolean() && !success->get<bool>());
      // Missing and unreadable coordinates both become 0.0, which the test below treats as no
      // position, so they lead to the second service instead of an exception.
      double lat = reply.contains("latitude") ? as_number(reply["latitude"]).value_or(0.0) : 0.0;
      double lon = reply.contains("longitude") ? as_number(reply["longitude"]).value_or(0.0) : 0.0;
      if (succeeded && lat != 0.0 && lon != 0.0 && on_the_globe(lat, lon)) {
        return IpLocation{lat, lon, string_field(reply, "city"), string_field(reply, "country"), "ip"};
      }
    }
  } catch (const std::exception&) {
    // The second service is asked instead.
  }
  json reply = fetch_json(config::service_url("ip_secondary") + "/json/", deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  // An error comes with status 200 too: {"error": true, "reason": "RateLimited", ...}.
  if (auto error = reply.find("error"); error != reply.end() && error->is_boolean() && error->get<bool>()) {
    std::string reason = string_field(reply, "reason");
    throw http::RequestError("the service answered an error" + (reason.empty() ? std::string() : ": " + reason));
  }
  // A reply without a position is no answer: missing coordinates are no zeros.
  auto coordinate = [&](const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) throw http::RequestError(std::string("the reply has no \"") + key + "\"");
    return require_number(*it, key);
  };
  // Unlike with the first service, a coordinate of 0 is accepted here, since missing ones have
  // already thrown.
  double lat = coordinate("latitude");
  double lon = coordinate("longitude");
  if (!on_the_globe(lat, lon)) throw http::RequestError("the reply's position is off the globe");
  return IpLocation{lat, lon, string_field(reply, "city"), string_field(reply, "country_name"), "ip"};
}

// Takes the throttle's lock, so it waits for a caller that is sleeping in throttle and never swaps
// the clock in the middle of a turn.
void set_throttle_for_testing(const Clock* clock, std::function<void(double seconds)> sleep) {
  std::lock_guard lock(_lock);
  g_clock = clock;
  g_sleep = std::move(sleep);
}

void reset_throttle_for_testing() {
  std::lock_guard lock(_lock);
  _last_call = 0.0;
}

// Takes effect from the next fetch_json, even within a look-up already under way; a changed
// deadline reaches only look-ups started later.
void set_timeout_for_testing(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

void set_deadline_for_testing(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }

}  // namespace velorin::geocoder
