/*
 * Finds the way between two points by asking road routers over HTTP one after another, and does so
 * for a list of stops on up to four threads. route_leg follows the order from engine_order, looks
 * in the cache before each request and takes the first usable reply, joined to the exact end
 * points. The ask_ functions throw NoRoute when a router has no way and other errors when its
 * answer is unusable; that difference decides the reason given with a straight line. optimal_order
 * stands apart and shortens a tour by great-circle distances.
 */
#include "velorin/core/routing/routing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>

#include "velorin/base/mutex.h"
#include "velorin/base/config.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_text.h"
#include "velorin/base/json_values.h"
#include "velorin/base/logging.h"
#include "velorin/base/rounding.h"
#include "velorin/base/version.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.routing");

// Atomic because routing threads read these while another thread may set them.
std::atomic<long long> g_timeout_ms{std::chrono::milliseconds(routing::TIMEOUT).count()};
std::atomic<long long> g_deadline_ms{std::chrono::milliseconds(routing::DEADLINE).count()};

Deadline routing_deadline() { return Deadline(std::chrono::milliseconds(g_deadline_ms.load())); }

// A router that answered, but without a route between the points (or refused the mode).
class NoRoute : public http::RequestError {
 public:
  using http::RequestError::RequestError;
};

// The route cache: (engine, mode, start, end rounded to 6 decimals) -> finished path.
using CacheKey = std::tuple<std::string, std::string, double, double, double, double>;
// Held for a lookup or an insert but not while a router is asked, so a slow request does not hold
// up the other legs.
Mutex _cache_lock;
std::map<CacheKey, Path> _cache GUARDED_BY(_cache_lock);

// Start and end keep their places in the key, so the way back is a separate entry, as one-way
// streets require. Latitudes 52.1234561 and 52.1234564 both round to 52.123456 and share one.
CacheKey cache_key(const std::string& engine, const std::string& mode, const Point& a, const Point& b) {
  return {engine, mode, round_to(a.lat, 6), round_to(a.lon, 6), round_to(b.lat, 6), round_to(b.lon, 6)};
}

bool is_mode(const std::string& mode) {
  return std::find(routing::MODES.begin(), routing::MODES.end(), mode) != routing::MODES.end();
}

bool is_engine(const std::string& engine) {
  return std::find(routing::ENGINES.begin(), routing::ENGINES.end(), engine) != routing::ENGINES.end();
}

// "lon,lat" with exactly 6 decimals each.
std::string lonlat_text(const Point& p) {
  char buf[96];
  // Longitude goes first, unlike in Point: latitude 52.5 and longitude 13.4 give
  // "13.400000,52.500000".
  std::snprintf(buf, sizeof buf, "%.6f,%.6f", p.lon, p.lat);
  return buf;
}

// The reference points into obj, so the parsed reply must outlive it.
const json& member(const json& obj, const char* key) {
  if (!obj.is_object()) throw http::RequestError("the reply is not an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw http::RequestError(std::string("the reply has no \"") + key + "\"");
  return *it;
}

const json& first_entry(const json& list, const char* what) {
  if (!list.is_array() || list.empty()) throw http::RequestError(std::string("the reply has no ") + what);
  return list.front();
}

// [longitude, latitude, ...] -> Point; further members (elevation) are ignored.
Point point_from_lonlat(const json& item) {
  if (!item.is_array() || item.size() < 2 || !item[0].is_number() || !item[1].is_number()) {
    throw http::RequestError("the reply has a malformed coordinate");
  }
  return Point{item[1].get<double>(), item[0].get<double>()};
}

Path points_from_coordinates(const json& coordinates) {
  if (!coordinates.is_array()) throw http::RequestError("the reply's coordinates are not a list");
  Path points;
  points.reserve(coordinates.size());
  for (const auto& item : coordinates) points.push_back(point_from_lonlat(item));
  return points;
}

// A member that says something (a truthy one), or nullptr.
const json* telling(const json& obj, const char* key) {
  const json& value = field(obj, key);
  return truthy(value) ? &value : nullptr;
}

std::string profile(std::string_view engine, const std::string& mode) {
  // There are no rows for osrm, since ask_osrm takes only cars and writes its path out in full. A
  // pair not in the table gives an empty string.
  static const std::map<std::pair<std::string_view, std::string_view>, const char*> table = {
      {{"fossgis", "walk"}, "foot"},          {{"fossgis", "bike"}, "bike"},
      {{"fossgis", "car"}, "car"},            {{"valhalla", "walk"}, "pedestrian"},
      {{"valhalla", "bike"}, "bicycle"},      {{"valhalla", "car"}, "auto"},
      {{"brouter", "walk"}, "hiking-mountain"}, {{"brouter", "bike"}, "trekking"},
      {{"brouter", "car"}, "car-fast"},
  };
  auto it = table.find({engine, mode});
  return it == table.end() ? std::string() : it->second;
}

// One request to a router, sent with routing::USER_AGENT(); fails with a RequestError (or
// a JSON error) saying why.
json router_json(const std::string& url, const Deadline& deadline) {
  return get_json_within(url, std::chrono::milliseconds(g_timeout_ms.load()), deadline);
}

// Each asks one router for the points between a and b and fails with a readable error:
// NoRoute when the router answered that it has none.
Path ask_osrm_like(const std::string& base, const Point& a, const Point& b, const Deadline& deadline) {
  json reply = router_json(base + "/" + lonlat_text(a) + ";" + lonlat_text(b) + "?overview=full&geometries=geojson",
                           deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  auto routes = reply.find("routes");
  bool ok = reply.contains("code") && reply["code"] == "Ok" && routes != reply.end() && routes->is_array() &&
            !routes->empty();
  // Anything short of "Ok" with at least one route counts as an answer without a way, not as a
  // failed router. Its message is passed on if it has one, else its code.
  if (!ok) {
    if (const json* m = telling(reply, "message")) throw NoRoute(compact_text(*m));
    if (const json* c = telling(reply, "code")) throw NoRoute(compact_text(*c));
    throw NoRoute("no route");
  }
  return points_from_coordinates(member(member(routes->front(), "geometry"), "coordinates"));
}

Path ask_osrm(const Point& a, const Point& b, const std::string& mode, const Deadline& deadline) {
  // Thrown before anything is sent, so walking and cycling lose no time here and the router does
  // not count as unanswered.
  if (mode != "car") throw NoRoute("the public OSRM server only routes cars");
  return ask_osrm_like(config::service_url("osrm") + "/route/v1/driving", a, b, deadline);
}

Path ask_fossgis(const Point& a, const Point& b, const std::string& mode, const Deadline& deadline) {
  // The mode is chosen by the first segment, /routed-foot for walk; the "driving" after it stays
  // the same for all modes.
  return ask_osrm_like(config::service_url("fossgis_osrm") + "/routed-" + profile("fossgis", mode) + "/route/v1/driving",
                       a, b, deadline);
}

Path ask_valhalla(const Point& a, const Point& b, const std::string& mode, const Deadline& deadline) {
  json body = json::object();
  body["locations"] = json::array({json{{"lat", a.lat}, {"lon", a.lon}}, json{{"lat", b.lat}, {"lon", b.lon}}});
  body["costing"] = profile("valhalla", mode);
  body["directions_options"] = json{{"units", "kilometers"}};
  // Only the shape is read from the reply, so no turn directions are asked for.
  body["directions_type"] = "none";
  json reply = router_json(config::service_url("valhalla") + "/route?json=" + http::percent_encode(to_json_text(body)),
                           deadline);
  if (!reply.is_object()) throw http::RequestError("the reply is not an object");
  const json* legs = nullptr;
  if (auto trip = reply.find("trip"); trip != reply.end() && trip->is_object()) {
    if (auto l = trip->find("legs"); l != trip->end() && l->is_array() && !l->empty()) legs = &*l;
  }
  if (!legs) {
    if (const json* e = telling(reply, "error")) throw NoRoute(compact_text(*e));
    throw NoRoute("no route");
  }
  Path points;
  for (const auto& leg : *legs) {
    const json& shape = member(leg, "shape");
    if (!shape.is_string()) throw http::RequestError("the reply's shape is not text");
    Path part = routing::detail::decode_polyline6(shape.get_ref<const std::string&>());
    // Where a part begins at the point on which the one before it ended, join_path later drops the
    // repeat.
    points.insert(points.end(), part.begin(), part.end());
  }
  return points;
}

Path ask_brouter(const Point& a, const Point& b, const std::string& mode, const Deadline& deadline) {
  json reply = router_json(config::service_url("brouter") + "/brouter?lonlats=" + lonlat_text(a) + "|" + lonlat_text(b) +
                               "&profile=" + profile("brouter", mode) + "&alternativeidx=0&format=geojson",
                           deadline);
  const json& features = member(reply, "features");
  // An empty list means that there is no way; a missing or mistyped one fails in member or
  // first_entry as an unusable reply.
  if (features.is_array() && features.empty()) throw NoRoute("no route");
  const json& feature = first_entry(features, "features");
  return points_from_coordinates(member(member(feature, "geometry"), "coordinates"));
}

using RouterFn = Path (*)(const Point&, const Point&, const std::string&, const Deadline&);

// route_leg calls the result without testing it for null, so a name added to routing::ENGINES
// needs its line here too.
RouterFn router_for(const std::string& engine) {
  if (engine == "osrm") return ask_osrm;
  if (engine == "fossgis") return ask_fossgis;
  if (engine == "valhalla") return ask_valhalla;
  if (engine == "brouter") return ask_brouter;
  return nullptr;
}

// a, the service's points and b joined; an entry within 0.05 m of the entry before it in
// the joined list is dropped, except that the path always ends at b itself.
Path join_path(const Point& a, const Path& points, const Point& b) {
  Path joined;
  joined.reserve(points.size() + 2);
  joined.push_back(a);
  joined.insert(joined.end(), points.begin(), points.end());
  joined.push_back(b);
  Path path;
  path.reserve(joined.size());
  path.push_back(joined.front());
  for (size_t k = 1; k < joined.size(); ++k) {
    if (haversine_m(joined[k - 1], joined[k]) > 0.05) path.push_back(joined[k]);
  }
  // The last point is replaced only if it is the service's own last one and not the start. If the
  // path holds just a, or the service's last point was itself dropped, b is appended, so a stays
  // first.
  if (!(path.back() == b)) {
    // b lay within 0.05 m of the service's last point: b takes that point's place.
    if (path.size() > 1 && path.back() == joined[joined.size() - 2]) path.back() = b;
    else path.push_back(b);
  }
  return path;
}

}  // namespace

std::string mode_for_speed(double kmh) {
  // A limit belongs to the slower mode: 8 is walk, 8.1 and 28 are bike, 28.1 is car. NaN fails
  // both tests and gives car.
  if (kmh <= 8) return "walk";
  if (kmh <= 28) return "bike";
  return "car";
}

// Builds a tour by going to the nearest stop left, then shortens it by reversing stretches. The
// first stop stays first, and with keep_last the last stays last. The result is a short tour, not
// a proven shortest one.
std::vector<Point> optimal_order(const std::vector<Point>& stops, bool keep_last) {
  const size_t n = stops.size();
  if (n <= 3) return stops;

  // Distances between input positions, computed once.
  std::vector<double> dist(n * n, 0.0);
  for (size_t x = 0; x < n; ++x) {
    for (size_t y = x + 1; y < n; ++y) dist[x * n + y] = dist[y * n + x] = haversine_m(stops[x], stops[y]);
  }
  auto d_in = [&](size_t x, size_t y) { return dist[x * n + y]; };

  // Nearest neighbour from position 0; ties go to the lowest input position.
  std::vector<size_t> candidates;
  for (size_t k = 1; k < (keep_last ? n - 1 : n); ++k) candidates.push_back(k);
  std::vector<size_t> order{0};
  order.reserve(n);
  while (!candidates.empty()) {
    size_t best = 0;
    for (size_t c = 1; c < candidates.size(); ++c) {
      if (d_in(order.back(), candidates[c]) < d_in(order.back(), candidates[best])) best = c;
    }
    order.push_back(candidates[best]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (keep_last) order.push_back(n - 1);

  // 2-opt on an open path: the segment after the final place counts as 0.
  const size_t last = order.size() - (keep_last ? 1 : 0);
  const size_t final_place = order.size() - 1;
  auto d = [&](size_t x, size_t y) { return d_in(order[x], order[y]); };
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 1; i + 2 <= last; ++i) {
      for (size_t k = i + 1; k + 1 <= last; ++k) {
        // Reversing places i to k changes only the two segments at its ends, because distances are
        // the same both ways. If those measure 500 and 400 m now and would measure 300 and 350 m,
        // 900 against 650 makes the reversal worthwhile.
        double tail_before = k == final_place ? 0.0 : d(k, k + 1);
        double tail_after = k == final_place ? 0.0 : d(i, k + 1);
        double before = d(i - 1, i) + tail_before;
        double after = d(i - 1, k) + tail_after;
        // The small margin makes each reversal a real gain; without it, rounding noise could swap
        // two equal tours back and forth without end.
        if (after + 0.000001 < before) {
          std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(k) + 1);
          changed = true;
        }
      }
    }
  }

  std::vector<Point> result;
  result.reserve(n);
  for (size_t idx : order) result.push_back(stops[idx]);
  return result;
}

namespace routing {

std::string USER_AGENT() { return http::user_agent(); }

std::vector<std::string> engine_order(const std::string& engine, const std::string& mode) {
  std::vector<std::string> order;
  // An unknown name is left out, and the order is then that of ENGINES alone.
  if (is_engine(engine)) order.push_back(engine);
  for (auto e : ENGINES) {
    if (e != engine) order.emplace_back(e);
  }
  // osrm would turn down any mode but car, so fossgis is moved to the front and the others keep
  // their order: osrm, valhalla, fossgis becomes fossgis, osrm, valhalla. This needs fossgis to be
  // in ENGINES.
  if (mode != "car" && order.front() == "osrm") {
    auto fossgis = std::find(order.begin(), order.end(), "fossgis");
    std::rotate(order.begin(), fossgis, fossgis + 1);
  }
  return order;
}

namespace detail {

Path decode_polyline6(std::string_view text) {
  Path points;
  size_t pos = 0;
  long long lat = 0, lon = 0;
  // Reads one number in groups of five bits, lowest first, each stored as a character 63 above its
  // value, with 32 added when more follow. "_A" is 32 and 2, so v is 2 << 5 = 64 and the number is
  // 32.
  auto read_value = [&]() -> long long {
    unsigned long long v = 0;
    int shift = 0;
    while (true) {
      if (pos >= text.size()) throw http::RequestError("the encoded line ends inside a value");
      int c = static_cast<unsigned char>(text[pos++]) - 63;
      // No real coordinate needs more than a few characters; a longer run is garbage.
      if (shift > 60 || c < 0) throw http::RequestError("the encoded line is malformed");
      v |= static_cast<unsigned long long>(c & 0x1F) << shift;
      shift += 5;
      if (c < 32) break;
    }
    long long half = static_cast<long long>(v >> 1);
    // The lowest bit holds the sign: "A" gives v = 2 and so 1, "@" gives v = 1 and so -1.
    return (v & 1) ? ~half : half;
  };
  while (pos < text.size()) {
    long long dlat = read_value();
    long long dlon = read_value();
    // Each pair is a difference from the point before, so the sums are checked: signed overflow is
    // undefined, and the text comes from outside.
    if (__builtin_add_overflow(lat, dlat, &lat) || __builtin_add_overflow(lon, dlon, &lon)) {
      throw http::RequestError("the encoded line is malformed");
    }
    points.push_back(Point{static_cast<double>(lat) / 1e6, static_cast<double>(lon) / 1e6});
  }
  return points;
}

}  // namespace detail

void set_timeout_for_testing(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

void set_deadline_for_testing(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }

std::size_t cache_size_for_testing() {
  MutexLock lock(_cache_lock);
  return _cache.size();
}

void clear_cache_for_testing() {
  MutexLock lock(_cache_lock);
  _cache.clear();
}

}  // namespace routing

RoutedLeg route_leg(const Point& a, const Point& b, const std::string& mode_in, const std::string& engine,
                    const Deadline& deadline) {
  // Settled before the cache key is made, so an unknown mode shares the entries of walk.
  const std::string mode = is_mode(mode_in) ? mode_in : "walk";
  auto leg = [](Path path, std::string name, LegFallback fallback) {
    double length = path_length_m(path);
    return RoutedLeg{std::move(path), std::move(name), length, fallback};
  };
  // A distance below 15 m or beyond the limit gives a straight leg marked none, which
  // routing_notice leaves out of its count: a leg of 14 m is not a failure.
  double distance = haversine_m(a, b);
  // A point that is not a number (which callers never pass) is not sent anywhere either.
  if (engine == "straight" || !(distance >= 15.0 && distance <= routing::MAX_LEG_KM * 1000.0)) {
    return leg(Path{a, b}, "straight", LegFallback::none);
  }
  bool unanswered = false;  // a router failed, rather than answering that it has no route
  bool out_of_time = false;
  for (const std::string& name : routing::engine_order(engine, mode)) {
    CacheKey key = cache_key(name, mode, a, b);
    {
      MutexLock lock(_cache_lock);
      auto it = _cache.find(key);
      if (it != _cache.end()) return leg(it->second, name, LegFallback::none);
    }
    if (deadline.passed()) {
      out_of_time = true;  // the later routers' cached routes still count
      continue;
    }
    Path points;
    // NoRoute has to be caught ahead of the general handler, or a router that merely knows no way
    // would be noted as unanswered.
    try {
      points = router_for(name)(a, b, mode, deadline);
    } catch (const NoRoute& e) {
      logger.info("routing {}/{} failed: {}", name, mode, e.what());
      continue;
    } catch (const std::exception& e) {
      logger.info("routing {}/{} failed: {}", name, mode, e.what());
      unanswered = true;
      continue;
    }
    // Too few points count as an answer without a way, so unanswered is left as it is.
    if (points.size() < 2) continue;
    // A reply that puts the way off the globe is no route.
    if (!std::all_of(points.begin(), points.end(), valid_position)) {
      logger.info("routing {}/{} failed: {}", name, mode, "the reply holds a position out of range");
      unanswered = true;
      continue;
    }
    Path path = join_path(a, points, b);
    {
      MutexLock lock(_cache_lock);
      // The cache can reach 501 entries, and the next route stored empties it whole. That costs
      // only repeated requests.
      if (_cache.size() > 500) _cache.clear();
      _cache[std::move(key)] = path;
    }
    return leg(std::move(path), name, LegFallback::none);
  }
  if (out_of_time) logger.info("routing {} stopped: {}", mode, deadline.missed_text());
  // One failed router is enough for no_answer even if the others found no way, since it might have
  // known one. no_route means that each router answered.
  return leg(Path{a, b}, "straight", unanswered || out_of_time ? LegFallback::no_answer : LegFallback::no_route);
}

std::pair<Path, std::string> route_leg(const Point& a, const Point& b, const std::string& mode,
                                       const std::string& engine) {
  // Starts a deadline of its own for this one leg, and drops the length and the fallback reason.
  RoutedLeg routed = route_leg(a, b, mode, engine, routing_deadline());
  return {std::move(routed.path), std::move(routed.engine)};
}

std::vector<RoutedLeg> route_legs(const std::vector<Point>& stops, const std::string& mode, const std::string& engine,
                                  const LegProgress& progress) {
  if (stops.size() < 2) return {};
  // Shared by all legs, so the waiting does not grow with the number of stops.
  const Deadline deadline = routing_deadline();
  const size_t legs = stops.size() - 1;
  // Sized in advance so that each thread writes only its own element, without a lock, and the legs
  // keep the order of the stops.
  std::vector<RoutedLeg> result(legs);
  std::atomic<size_t> next{0};
  Mutex failure_lock;
  std::exception_ptr failure;  // under failure_lock
  Mutex progress_lock;        // held while done, straight and the callback are touched
  size_t done = 0, straight = 0;
  auto work = [&] {
    // The atomic increment gives each index to one thread: with six legs, four threads take 0 to 3
    // and whichever finishes first takes 4.
    for (size_t k = next++; k < legs; k = next++) {
      try {
        result[k] = route_leg(stops[k], stops[k + 1], mode, engine, deadline);
        bool is_straight = result[k].engine == "straight";
        if (progress) {
          // Held during the callback as well, so calls never overlap and done arrives as 1, 2, 3.
          // A slow callback therefore holds up the other threads.
          MutexLock lock(progress_lock);
          ++done;
          if (is_straight) ++straight;
          progress(done, legs, straight);
        }
      } catch (...) {
        // An exception leaving a thread would end the program, so the first is kept for the caller
        // while the remaining legs are still worked on.
        MutexLock lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    // The threads join when pool goes out of scope, so failure and result can be read afterwards
    // without a lock.
    std::vector<std::jthread> pool;
    for (size_t t = 0; t < std::min<size_t>(4, legs); ++t) pool.emplace_back(work);
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace velorin
