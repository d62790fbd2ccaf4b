/*
 * Runs an HTTP server on a loopback port and answers as a set of routing, geocoding, IP location,
 * weather, tile and file services would. httplib worker threads pass each GET to handle(), which
 * maps the path to a Service, records the request, copies that service's Behaviour, waits out its
 * delay and then sends either the chosen failure or a normal reply. The reply builders are pure
 * functions that take (lat, lon) points and write each router's own format. Tests change
 * behaviours and read the recorded requests from other threads, so that state is guarded by
 * mutex_. The same mutex guards stopping_, which ends waits and endless bodies when the server is
 * destroyed.
 */
#include "fakes/fake_web/fake_web.h"

#include "fakes/fake_web/tile_png.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>

namespace fake_web {
namespace {

using LatLon = std::pair<double, double>;

// As the real services label their replies (which also keeps the fake from compressing them).
constexpr const char* kJsonType = "application/json; charset=utf-8";

// rfind with position 0 can match only at the start, so a long path is not searched further.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Service service_of(const std::string& path) {
  // No entry is a prefix of another, so the order does not matter now; an overlapping entry would
  // have to stand before the shorter one. Most entries end in a slash, so "/osrm" alone is unknown
  // while "/osrm/route" is osrm.
  static const std::vector<std::pair<std::string, Service>> prefixes = {
      {"/osrm/", Service::osrm},
      {"/fossgis/", Service::fossgis},
      {"/valhalla/", Service::valhalla},
      {"/brouter/", Service::brouter},
      {"/maptiler/", Service::maptiler},
      {"/nominatim/search", Service::nominatim_search},
      {"/nominatim/reverse", Service::nominatim_reverse},
      {"/ip1/", Service::ip_primary},
      {"/ip2/", Service::ip_secondary},
      {"/meteo/", Service::open_meteo},
      {"/tiles/", Service::map_tiles},
      {"/files/", Service::files},
      {"/raw/", Service::raw},
      {"/redirect/", Service::redirect},
  };
  for (const auto& [prefix, service] : prefixes) {
    if (starts_with(path, prefix)) return service;
  }
  return Service::unknown;
}

bool is_router(Service s) {
  return s == Service::osrm || s == Service::fossgis || s == Service::valhalla || s == Service::brouter;
}

// Swaps the order: the text is "lon,lat" and the result is (lat, lon), so "31.2,30.0" gives {30.0,
// 31.2}. Throws std::invalid_argument when the comma or a number is missing.
LatLon parse_lonlat(const std::string& text) {
  auto comma = text.find(',');
  if (comma == std::string::npos) throw std::invalid_argument("no comma in " + text);
  return {std::stod(text.substr(comma + 1)), std::stod(text.substr(0, comma))};
}

// The two points a router request asks for, as (lat, lon).
std::pair<LatLon, LatLon> route_ends(Service service, const httplib::Request& req) {
  if (service == Service::osrm || service == Service::fossgis) {
    // Not anchored at the start, so the same pattern fits /osrm/route/... and
    // /fossgis/routed-<profile>/route/.... It needs exactly two points at the end of the path.
    static const std::regex pattern(R"(/route/v1/driving/([^;/]+);([^;/?]+)$)");
    std::smatch m;
    if (!std::regex_search(req.path, m, pattern)) throw std::invalid_argument("bad route path");
    return {parse_lonlat(m[1]), parse_lonlat(m[2])};
  }
  if (service == Service::valhalla) {
    // Malformed JSON, a missing member or fewer than two locations throws a json exception.
    json request = json::parse(req.get_param_value("json"));
    const json& loc = request.at("locations");
    return {{loc.at(0).at("lat").get<double>(), loc.at(0).at("lon").get<double>()},
            {loc.at(1).at("lat").get<double>(), loc.at(1).at("lon").get<double>()}};
  }
  // What remains is BRouter, as the callers pass router services only. It separates the points
  // with a bar: "31.2,30.0|31.3,30.1".
  std::string lonlats = req.get_param_value("lonlats");
  auto bar = lonlats.find('|');
  if (bar == std::string::npos) throw std::invalid_argument("bad lonlats");
  return {parse_lonlat(lonlats.substr(0, bar)), parse_lonlat(lonlats.substr(bar + 1))};
}

// Writes GeoJSON order, longitude first, from points held latitude first. The optional third
// number is a fixed elevation.
json lonlat_list(const std::vector<LatLon>& points, bool with_elevation) {
  json coords = json::array();
  for (const auto& [lat, lon] : points) {
    json item = json::array({lon, lat});
    if (with_elevation) item.push_back(42.0);
    coords.push_back(std::move(item));
  }
  return coords;
}

// Sums the legs on a flat-earth approximation: 111195 m per degree of latitude, and per degree of
// longitude that times the cosine of the latitude. At latitude 60 one degree of longitude counts
// as about 55597 m. A single point gives 0.
double rough_distance_m(const std::vector<LatLon>& points) {
  double total = 0.0;
  for (size_t k = 1; k < points.size(); ++k) {
    double dlat = (points[k].first - points[k - 1].first) * 111195.0;
    double dlon = (points[k].second - points[k - 1].second) * 111195.0 * std::cos(points[k].first * M_PI / 180.0);
    total += std::sqrt(dlat * dlat + dlon * dlon);
  }
  return total;
}

// Duration and weight assume 10 m/s, so 1000 m takes 100 s. The points must not be empty, because
// front() and back() become the waypoints; for a single point both waypoints are that point.
json osrm_reply(const std::vector<LatLon>& points) {
  double distance = rough_distance_m(points);
  json route = json::object();
  route["geometry"] = json{{"coordinates", lonlat_list(points, false)}, {"type", "LineString"}};
  route["legs"] = json::array({json{{"steps", json::array()},
                                    {"summary", ""},
                                    {"weight", distance / 10},
                                    {"duration", distance / 10},
                                    {"distance", distance}}});
  route["weight_name"] = "routability";
  route["weight"] = distance / 10;
  route["duration"] = distance / 10;
  route["distance"] = distance;
  json waypoints = json::array();
  for (const LatLon& p : {points.front(), points.back()}) {
    waypoints.push_back(json{{"hint", "AAAAAAAAAAA="}, {"distance", 1.1}, {"name", "Fake Street"},
                             {"location", json::array({p.second, p.first})}});
  }
  return json{{"code", "Ok"}, {"routes", json::array({route})}, {"waypoints", waypoints}};
}

// Lengths are in kilometres and times in seconds at 60 km/h, so 2 km takes 120 s. Unlike the other
// routers, the geometry is a polyline string of precision 6 rather than a coordinate list. The
// points must not be empty.
json valhalla_reply(const std::vector<LatLon>& points) {
  double km = rough_distance_m(points) / 1000.0;
  json leg = json{{"summary", json{{"length", km}, {"time", km * 60}}}, {"shape", encode_polyline6(points)}};
  json trip = json::object();
  trip["locations"] = json::array({json{{"type", "break"}, {"lat", points.front().first}, {"lon", points.front().second}},
                                   json{{"type", "break"}, {"lat", points.back().first}, {"lon", points.back().second}}});
  trip["legs"] = json::array({leg});
  trip["summary"] = json{{"length", km}, {"time", km * 60}};
  trip["status_message"] = "Found route between points";
  trip["status"] = 0;
  trip["units"] = "kilometers";
  trip["language"] = "en-US";
  return json{{"trip", trip}};
}

// The track length is a string of whole metres, cut rather than rounded: 1234.9 becomes "1234".
// Its coordinates carry an elevation, which the OSRM replies leave out.
json brouter_reply(const std::vector<LatLon>& points) {
  json feature = json::object();
  feature["type"] = "Feature";
  feature["properties"] = json{{"creator", "BRouter-1.7"}, {"name", "brouter_trekking_0"},
                               {"track-length", std::to_string(static_cast<long>(rough_distance_m(points)))}};
  feature["geometry"] = json{{"type", "LineString"}, {"coordinates", lonlat_list(points, true)}};
  return json{{"type", "FeatureCollection"}, {"features", json::array({feature})}};
}

// Both OSRM services share the last branch, so a new router needs its own test before it.
json route_reply(Service service, const std::vector<LatLon>& points) {
  if (service == Service::valhalla) return valhalla_reply(points);
  if (service == Service::brouter) return brouter_reply(points);
  return osrm_reply(points);
}

// Builds the reply for a service with no body of its own set. Router cases throw when the request
// cannot be read, and handle() turns that into status 400. The geocoding searches return the same
// two places whatever was asked.
json default_reply(Service service, const httplib::Request& req) {
  switch (service) {
    case Service::osrm:
    case Service::fossgis:
    case Service::valhalla:
    case Service::brouter: {
      auto [a, b] = route_ends(service, req);
      return route_reply(service, fake_route(a, b));
    }
    case Service::maptiler:
      return json{{"type", "FeatureCollection"},
                  {"features",
                   json::array({json{{"id", "municipality.1"},
                                     {"type", "Feature"},
                                     {"text", "Cairo"},
                                     {"place_name", "Cairo, Egypt"},
                                     {"center", json::array({31.2357, 30.0444})}},
                                json{{"id", "municipality.2"},
                                     {"type", "Feature"},
                                     {"text", "Giza"},
                                     {"place_name", "Giza, Egypt"},
                                     {"center", json::array({31.2089, 30.0131})}}})},
                  {"query", json::array({"cairo"})}};
    case Service::nominatim_search:
      return json::array({json{{"place_id", 101}, {"lat", "30.0443879"}, {"lon", "31.2357257"},
                               {"display_name", "Cairo, Egypt"}, {"type", "city"}, {"importance", 0.8}},
                          json{{"place_id", 102}, {"lat", "30.0131"}, {"lon", "31.2089"},
                               {"display_name", "Giza, Egypt"}, {"type", "city"}, {"importance", 0.7}}});
    // The coordinates are echoed as the strings the client sent, and are empty when the parameters
    // are absent.
    case Service::nominatim_reverse:
      return json{{"place_id", 201},
                  {"lat", req.get_param_value("lat")},
                  {"lon", req.get_param_value("lon")},
                  {"display_name", "Cairo, Egypt"},
                  {"address", json{{"city", "Cairo"}, {"state", "Cairo Governorate"}, {"country", "Egypt"},
                                   {"country_code", "eg"}}}};
    case Service::ip_primary:
      return json{{"ip", "198.51.100.7"}, {"success", true}, {"type", "IPv4"}, {"country", "Egypt"},
                  {"country_code", "EG"}, {"region", "Cairo"}, {"city", "Cairo"}, {"latitude", 30.0444},
                  {"longitude", 31.2357}};
    case Service::ip_secondary:
      return json{{"ip", "198.51.100.7"}, {"city", "Giza"}, {"region", "Giza"}, {"country_name", "Egypt"},
                  {"country_code", "EG"}, {"latitude", 30.0131}, {"longitude", 31.2089}};
    case Service::open_meteo:
      return json{{"latitude", 30.0},
                  {"longitude", 31.25},
                  {"generationtime_ms", 0.03},
                  {"utc_offset_seconds", 7200},
                  {"timezone", "Africa/Cairo"},
                  {"timezone_abbreviation", "EET"},
                  {"elevation", 23.0},
                  {"current_units", json{{"time", "iso8601"}, {"interval", "seconds"}, {"temperature_2m", "°C"},
                                         {"weather_code", "wmo code"}, {"is_day", ""}, {"wind_speed_10m", "km/h"}}},
                  {"current", json{{"time", "2024-05-01T12:00"}, {"interval", 900}, {"temperature_2m", 21.3},
                                   {"weather_code", 2}, {"is_day", 1}, {"wind_speed_10m", 11.2}}}};
    case Service::raw:
      return json{{"ok", true}};
    // Reached by tiles and files when a failure that applies only to routers is set for them.
    default:
      return json::object();
  }
}

// Each reply is valid JSON that stops short of the useful part: the OSRM route has no geometry,
// the Valhalla leg no shape, the BRouter collection no features, the MapTiler feature no centre,
// and the places no coordinates. Services without a case get an empty object.
json missing_member_reply(Service service) {
  switch (service) {
    case Service::osrm:
    case Service::fossgis:
      return json{{"code", "Ok"}, {"routes", json::array({json{{"legs", json::array()}, {"distance", 1.0}}})}};
    case Service::valhalla:
      return json{{"trip", json{{"legs", json::array({json{{"summary", json::object()}}})}}}};
    case Service::brouter:
      return json{{"type", "FeatureCollection"}};
    case Service::maptiler:
      return json{{"type", "FeatureCollection"},
                  {"features", json::array({json{{"place_name", "Nowhere"}}})}};
    case Service::nominatim_search:
      return json::array({json{{"place_id", 1}, {"display_name", "Nowhere"}}});
    case Service::nominatim_reverse:
      return json{{"error", "Unable to geocode"}};
    case Service::ip_primary:
      return json{{"ip", "198.51.100.7"}, {"success", true}};
    case Service::ip_secondary:
      return json{{"error", true}, {"reason", "RateLimited"}, {"message", "Too many requests"}};
    case Service::open_meteo:
      return json{{"latitude", 30.0}, {"longitude", 31.25}};
    default:
      return json::object();
  }
}

// The status_code 400 is only a member of the Valhalla body; handle() leaves the HTTP status
// alone. BRouter's answer is an empty feature list, and the two OSRM services share the NoRoute
// code.
json no_route_reply(Service service) {
  if (service == Service::valhalla) {
    return json{{"error_code", 442}, {"error", "No path could be found for input"}, {"status_code", 400},
                {"status", "Bad Request"}};
  }
  if (service == Service::brouter) return json{{"type", "FeatureCollection"}, {"features", json::array()}};
  return json{{"code", "NoRoute"}, {"message", "Impossible route between points"}, {"routes", json::array()}};
}

std::string lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new Service lacks a name. The return
// after it serves values outside the enum.
const char* service_name(Service service) {
  switch (service) {
    case Service::osrm: return "osrm";
    case Service::fossgis: return "fossgis";
    case Service::valhalla: return "valhalla";
    case Service::brouter: return "brouter";
    case Service::maptiler: return "maptiler";
    case Service::nominatim_search: return "nominatim_search";
    case Service::nominatim_reverse: return "nominatim_reverse";
    case Service::ip_primary: return "ip_primary";
    case Service::ip_secondary: return "ip_secondary";
    case Service::open_meteo: return "open_meteo";
    case Service::map_tiles: return "map_tiles";
    case Service::files: return "files";
    case Service::raw: return "raw";
    case Service::redirect: return "redirect";
    case Service::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<Service> service_named(const std::string& name) {
  // Walks the enum by number, which needs its values to run from 0 without gaps and `unknown` to
  // stay last; a service added after it would not be found. The name "unknown" gives
  // Service::unknown, not nullopt.
  for (int s = 0; s <= static_cast<int>(Service::unknown); ++s) {
    if (name == service_name(static_cast<Service>(s))) return static_cast<Service>(s);
  }
  return std::nullopt;
}

std::optional<Failure> failure_named(const std::string& name) {
  static const std::vector<std::pair<std::string, Failure>> names = {
      {"none", Failure::none},           {"status_500", Failure::status_500},
      {"not_json", Failure::not_json},   {"missing_member", Failure::missing_member},
      {"single_point", Failure::single_point}, {"no_route", Failure::no_route},
      {"slow", Failure::slow},           {"trickle", Failure::trickle},
  };
  for (const auto& [text, failure] : names) {
    if (name == text) return failure;
  }
  return std::nullopt;
}

// Compares both names in lower case and returns the first match in recorded order when a header is
// repeated.
std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Each point is written as its difference from the one before, the first as its difference from
// (0, 0). Coordinates are rounded to millionths before subtracting, so rounding errors do not add
// up along the line.
std::string encode_polyline6(const std::vector<std::pair<double, double>>& points) {
  std::string out;
  long long prev_lat = 0, prev_lon = 0;
  auto put = [&out](long long delta) {
    // The sign moves to the lowest bit: 10 becomes 20 and -1 becomes 1. The shift is done unsigned
    // because shifting a negative signed value left is undefined before C++20.
    unsigned long long v = delta < 0 ? ~(static_cast<unsigned long long>(delta) << 1)
                                     : static_cast<unsigned long long>(delta) << 1;
    // Sends five bits at a time, lowest first, with 0x20 marking that more follow and 63 added to
    // make it printable. A difference of 100 is 200 after the shift: 8 with the mark is 40, sent
    // as 'g', then 6, sent as 'E'. Zero is a single '?'.
    while (v >= 0x20) {
      out += static_cast<char>((0x20 | (v & 0x1F)) + 63);
      v >>= 5;
    }
    out += static_cast<char>(v + 63);
  };
  for (const auto& [lat, lon] : points) {
    long long ilat = std::llround(lat * 1e6), ilon = std::llround(lon * 1e6);
    put(ilat - prev_lat);
    put(ilon - prev_lon);
    prev_lat = ilat;
    prev_lon = ilon;
  }
  return out;
}

// Returns inner + 2 points, or just the two ends when `inner` is zero or less.
std::vector<std::pair<double, double>> fake_route(std::pair<double, double> a, std::pair<double, double> b, int inner) {
  const double snap = 0.00001;  // about 1.1 m north
  std::vector<LatLon> points;
  points.emplace_back(a.first + snap, a.second);
  // Inner points divide the line evenly, so with five of them t runs 1/6, 2/6 up to 5/6. Odd ones
  // are pushed about 2.2 m north and even ones as far south, so no inner point lies exactly on the
  // straight line.
  for (int k = 1; k <= inner; ++k) {
    double t = static_cast<double>(k) / (inner + 1);
    double bend = (k % 2 ? 1 : -1) * 0.00002;  // a road is never quite straight
    points.emplace_back(a.first + (b.first - a.first) * t + bend, a.second + (b.second - a.second) * t);
  }
  points.emplace_back(b.first + snap, b.second);
  return points;
}

FakeWebServer::FakeWebServer(bool keep_alive) : server_(std::make_unique<httplib::Server>()) {
  // A delayed, slow or trickling reply holds its worker thread for as long as it lasts, so the
  // pool must be large enough for other requests to be served meanwhile. The server takes
  // ownership of the pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // In seconds. An idle kept connection holds a worker, so a short limit also keeps the join in
  // the destructor short.
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(keep_alive ? 100 : 1);
  server_->set_tcp_nodelay(true);  // as real servers do; otherwise a kept connection waits on delayed ACKs
  // One pattern takes every GET path, so routing is left to service_of() and unknown paths are
  // recorded too.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // Binding happens here, before the thread starts, so port_ is final before any request can
  // arrive.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake web server: cannot bind 127.0.0.1");
  // The thread and the handler keep `this`, so the object must stay at one address. The loop below
  // holds the constructor until the server runs, so neither a client nor the destructor meets one
  // half started.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. stopping_ is set under the mutex so that a handler about to sleep in wait()
// cannot miss it, and the notify wakes those already asleep. Without this the join could last up
// to the 30 s of a slow reply, or as long as a client keeps reading a trickle.
FakeWebServer::~FakeWebServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWebServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// These paths must agree with the prefixes in service_of(), which adds the slash the client's own
// path begins with. Both Nominatim services share one base and are told apart by what follows. The
// {z}/{x}/{y} marks are left for the client to fill in.
json FakeWebServer::services() const {
  std::string base = base_url();
  return json{{"osrm", base + "/osrm"},           {"fossgis_osrm", base + "/fossgis"},
              {"valhalla", base + "/valhalla"},   {"brouter", base + "/brouter"},
              {"maptiler", base + "/maptiler"},   {"nominatim", base + "/nominatim"},
              {"ip_primary", base + "/ip1"},      {"ip_secondary", base + "/ip2"},
              {"open_meteo", base + "/meteo"},
              {"map_tiles", base + "/tiles/{z}/{x}/{y}.png"},
              {"map_tiles_attribution", "Test tiles"}};
}

// Replaces the whole behaviour, while fail(), reply() and delay() change only their own fields and
// so add up: a delay followed by a failure gives a delayed failure.
void FakeWebServer::set(Service service, Behaviour b) {
  std::lock_guard lock(mutex_);
  behaviours_[service] = std::move(b);
}

// A failure_for set earlier stays and still takes precedence over this value.
void FakeWebServer::fail(Service service, Failure failure) {
  std::lock_guard lock(mutex_);
  behaviours_[service].failure = failure;
}

// The body is used only when handle() gets past the failures, so a failure set earlier still wins.
void FakeWebServer::reply(Service service, json body, int status) {
  std::lock_guard lock(mutex_);
  behaviours_[service].body = std::move(body);
  behaviours_[service].status = status;
}

// A delay_for set earlier stays and still takes precedence over this value.
void FakeWebServer::delay(Service service, std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  behaviours_[service].delay = d;
}

// The folder for files and the count of oversized bytes are kept. A request already past its
// lookup in handle() goes on with its own copy of the old behaviour.
void FakeWebServer::reset() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
  requests_.clear();
}

void FakeWebServer::serve_files(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  files_root_ = std::move(folder);
}

// The count only grows and reset() leaves it, so a test that measures twice on one server has to
// compare differences.
std::uint64_t FakeWebServer::oversized_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return oversized_sent_;
}

// Returns a copy, so the caller can walk it while handlers add more.
std::vector<Request> FakeWebServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> FakeWebServer::requests(Service service) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.service == service) out.push_back(r);
  }
  return out;
}

std::size_t FakeWebServer::count(Service service) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.service == service; }));
}

std::size_t FakeWebServer::total() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeWebServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Returns a copy, so handle() can call delay_for and failure_for without holding mutex_; those
// callbacks may then use the server's public methods without deadlock. A service never configured
// gets the defaults.
Behaviour FakeWebServer::behaviour(Service service) const {
  std::lock_guard lock(mutex_);
  auto it = behaviours_.find(service);
  return it == behaviours_.end() ? Behaviour{} : it->second;
}

// Sleeps for d or until the server stops, whichever comes first. The mutex is released while
// sleeping, so other requests go on; the caller must not hold it already.
void FakeWebServer::wait(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// Runs on a worker thread, several at once. The order of the tests decides what wins: trickle,
// oversized and slow come first and so act on every service, even an unknown path; then come the
// services with special replies, then the remaining failures, and last the JSON body.
void FakeWebServer::handle(const httplib::Request& req, httplib::Response& res) {
  Request record;
  record.service = service_of(req.path);
  record.path = req.path;
  record.target = req.target;
  auto q = req.target.find('?');
  record.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) record.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) record.headers.emplace_back(k, v);
  record.remote_port = req.remote_port;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any delay or failure, so a test sees the request even when the client gave
    // up waiting for the answer.
    requests_.push_back(record);
  }
  const Service service = record.service;
  Behaviour b = behaviour(service);
  wait(b.delay_for ? b.delay_for(record) : b.delay);
  // Asked after the delay, so the callback decides by the state at the time of the reply.
  if (b.failure_for) b.failure = b.failure_for(record);
  if (b.failure == Failure::trickle) {
    // Never stalls long enough for a no-progress limit, and never ends until the client
    // goes or the server stops.
    const auto interval = b.trickle_interval;
    // httplib calls the provider repeatedly after handle() has returned, so it captures the
    // interval by value; `b` is gone by then. Returning false ends the reply.
    res.set_chunked_content_provider(kJsonType, [this, interval](size_t, httplib::DataSink& sink) {
      wait(interval);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      // Whitespace may precede a JSON value, so what has arrived so far is never wrong JSON, only
      // unfinished. The write fails once the client has gone, which ends the loop.
      return sink.write(" ", 1);
    });
    return;
  }
  if (b.failure == Failure::oversized || b.failure == Failure::oversized_unannounced) {
    // Zeros until the client goes or all are sent; counted as they leave.
    auto left = std::make_shared<std::uint64_t>(b.oversized_bytes);
    const bool chunked = b.failure == Failure::oversized_unannounced;
    auto send = [this, left, chunked](size_t, httplib::DataSink& sink) {
      static const std::string zeros(64 * 1024, '\0');
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      // Sends at most 64 KiB per call, so stopping_ is checked between pieces. For 100000 bytes
      // the pieces are 65536 and 34464.
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(*left, zeros.size()));
      if (!sink.write(zeros.data(), n)) return false;
      *left -= n;
      {
        std::lock_guard lock(mutex_);
        // Counted after a successful write. Bytes may still sit in socket buffers, so the count
        // can exceed what the client has read.
        oversized_sent_ += n;
      }
      // A chunked body has no known length and must be ended explicitly; with an announced size
      // httplib stops once that many bytes are sent.
      if (*left == 0 && chunked) sink.done();
      return true;
    };
    if (chunked) {
      res.set_chunked_content_provider("application/octet-stream", send);
    } else {
      res.set_content_provider(static_cast<size_t>(b.oversized_bytes), "application/octet-stream",
                               [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    }
    return;
  }
  if (b.failure == Failure::slow) {
    // Returns early when the server stops, so the 504 is sent either then or after the full 30 s.
    wait(std::chrono::seconds(30));
    res.status = 504;
    res.set_content("too late", "text/plain");
    return;
  }

  if (service == Service::unknown) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  // Answered before b.body and b.status are looked at, so reply() has no effect on tiles.
  if (service == Service::map_tiles && b.failure == Failure::none) {
    // The digit limits keep the conversions below from overflowing: nine digits are at most
    // 999999999, which fits a 32-bit integer.
    static const std::regex tile(R"(^/tiles/(\d{1,2})/(\d{1,9})/(\d{1,9})\.png$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, tile)) {
      res.status = 404;
      res.set_content("no such tile", "text/plain");
      return;
    }
    res.set_content(tile_png(std::stoi(m[1]), std::stol(m[2]), std::stol(m[3])), "image/png");
    return;
  }
  if (service == Service::files && b.failure == Failure::none) {
    std::filesystem::path root;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock so that the file is read without holding it.
      root = files_root_;
    }
    const std::filesystem::path inside = std::filesystem::path(req.path.substr(std::string("/files/").size()));
    std::ifstream in(root / inside, std::ios::binary);
    if (root.empty() || inside.lexically_normal().string().rfind("..", 0) == 0 || !in) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "application/octet-stream");
    return;
  }
  if (service == Service::redirect) {
    // Uses the raw target, not the decoded path, so the query and percent escapes survive:
    // "/redirect/a?x=1" leads to "/raw/a?x=1".
    res.set_redirect("/raw/" + req.target.substr(std::string("/redirect/").size()));
    return;
  }
  switch (b.failure) {
    case Failure::status_500:
      res.status = 500;
      res.set_content("Internal Server Error", "text/plain");
      return;
    case Failure::not_json:
      res.status = 200;
      res.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
      return;
    case Failure::missing_member:
      res.status = 200;
      res.set_content(missing_member_reply(service).dump(), kJsonType);
      return;
    case Failure::single_point:
      // The one point is the start as asked, without the snap fake_route() adds, and the route's
      // length is 0. A service that is not a router falls through to its normal reply.
      if (is_router(service)) {
        LatLon start = route_ends(service, req).first;
        res.set_content(route_reply(service, {start}).dump(), kJsonType);
        return;
      }
      break;
    case Failure::no_route:
      if (is_router(service)) {
        res.set_content(no_route_reply(service).dump(), kJsonType);
        return;
      }
      break;
    default:
      break;
  }
  // Applies to the default reply as well as to a body set by a test.
  res.status = b.status;
  try {
    // default_reply() throws when a router request is malformed; the catch below replaces the
    // status with 400 and puts the reason in the body.
    json body = b.body ? *b.body : default_reply(service, req);
    // The raw service's replies are compressed when the client accepts it.
    res.set_content(body.dump(), service == Service::raw ? "application/json" : kJsonType);
  } catch (const std::exception& e) {
    res.status = 400;
    res.set_content(std::string("bad request: ") + e.what(), "text/plain");
  }
}

}  // namespace fake_web
