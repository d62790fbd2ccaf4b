#pragma once
// A fake of the outside web services Velorin talks to: the four routers (OSRM demo,
// FOSSGIS OSRM, Valhalla, BRouter), MapTiler and Nominatim geocoding, the two IP
// location services, Open-Meteo and map tiles. One HTTP server on 127.0.0.1 with an ephemeral port;
// each service lives under its own path prefix (see services()).
//
// Replies are shaped like the real services' replies; routes follow the straight line
// between the asked points, their ends snapped about a metre off the asked points as a
// real router snaps to a road. Every request is recorded (path, query, headers) before
// it is answered. Each service can be told to fail: status 500, a body that is not JSON,
// a reply missing a member the client needs, a route of a single point, a "no route"
// answer, a reply slower than any client time-out, one that trickles a byte at a time, or
// one far larger than the file asked for. It also serves files from a folder (developer
// disk images for a download source).
//
// Thread-safe: tests configure it while client threads talk to it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace fake_web {

using json = nlohmann::ordered_json;

enum class Service {
  osrm,               // /osrm/route/v1/driving/<lon,lat;lon,lat>
  fossgis,            // /fossgis/routed-<profile>/route/v1/driving/<lon,lat;lon,lat>
  valhalla,           // /valhalla/route?json=<request>
  brouter,            // /brouter/brouter?lonlats=<lon,lat|lon,lat>&profile=...
  maptiler,           // /maptiler/geocoding/<query>.json?key=...
  nominatim_search,   // /nominatim/search?...
  nominatim_reverse,  // /nominatim/reverse?...
  ip_primary,         // /ip1/
  ip_secondary,       // /ip2/json/
  open_meteo,         // /meteo/v1/forecast?...
  map_tiles,          // /tiles/<z>/<x>/<y>.png: a PNG image with z/x/y written on it
  files,              // /files/<path>: the file at <path> under the folder given to serve_files()
  raw,                // /raw/...: {"ok": true}, for tests of the HTTP client itself
  redirect,           // /redirect/<rest>: 302 to /raw/<rest>
  unknown,            // anything else: 404
};

const char* service_name(Service service);
// The service service_name() names; nullopt for another name.
std::optional<Service> service_named(const std::string& name);

enum class Failure {
  none,
  status_500,      // HTTP 500 with a text body
  not_json,        // 200 with an HTML page (text/html), as a portal or an error page answers
  missing_member,  // 200 with JSON that lacks a member the client needs
  single_point,    // routers: a route of one point
  no_route,        // routers: the service's own "no route" answer (status 200)
  slow,            // no answer until the server stops (or 30 s pass)
  trickle,         // 200, then one byte of a never-ending body every `trickle_interval`
  oversized,       // 200 announcing `oversized_bytes` and sending them, as fast as the client reads
  oversized_unannounced,  // the same with no size announced (chunked)
};

// "none", "status_500", "not_json", ... as in the list above; nullopt for another name.
std::optional<Failure> failure_named(const std::string& name);

struct Request {
  Service service = Service::unknown;
  std::string path;    // decoded
  std::string target;  // as sent: path and raw query
  std::string query;   // raw, after "?"
  std::multimap<std::string, std::string> params;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = 0;  // the client's end of the connection
  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
  std::string param(const std::string& name) const;   // first value; empty when absent
};

struct Behaviour {
  Failure failure = Failure::none;
  std::chrono::milliseconds delay{0};  // before the reply
  std::chrono::milliseconds trickle_interval{5000};  // Failure::trickle
  std::uint64_t oversized_bytes = 2ull * 1024 * 1024 * 1024;  // Failure::oversized*
  // Per request; overrides `delay` when set.
  std::function<std::chrono::milliseconds(const Request&)> delay_for;
  // Per request; overrides `failure` when set.
  std::function<Failure(const Request&)> failure_for;
  std::optional<json> body;  // replaces the default reply (with `status`)
  int status = 200;
};

class FakeWebServer {
 public:
  // Without keep_alive every reply closes its connection, so a client never holds one
  // open past a test; with it, a connection serves up to 100 requests.
  explicit FakeWebServer(bool keep_alive = false);
  ~FakeWebServer();
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port>
  // Velorin's "services" configuration pointing every web service here.
  json services() const;

  void set(Service service, Behaviour behaviour);
  void fail(Service service, Failure failure);
  void reply(Service service, json body, int status = 200);
  void delay(Service service, std::chrono::milliseconds delay);
  void reset();  // default behaviour everywhere, no recorded requests
  // The folder Service::files serves (as application/octet-stream, with its size).
  void serve_files(std::filesystem::path folder);
  // Body bytes sent in all replies of Failure::oversized*, so a test sees where a client stopped.
  std::uint64_t oversized_bytes_sent() const;

  std::vector<Request> requests() const;
  std::vector<Request> requests(Service service) const;
  std::size_t count(Service service) const;
  std::size_t total() const;
  void clear_requests();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  Behaviour behaviour(Service service) const;
  void wait(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<Service, Behaviour> behaviours_;
  std::vector<Request> requests_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::filesystem::path files_root_;
  std::uint64_t oversized_sent_ = 0;
};

// Encodes (latitude, longitude) pairs as an encoded polyline of precision 6.
std::string encode_polyline6(const std::vector<std::pair<double, double>>& points);

// The points a fake route takes from (lat, lon) a to b: start and end snapped about a
// metre north of the asked points, with `inner` points between them.
std::vector<std::pair<double, double>> fake_route(std::pair<double, double> a, std::pair<double, double> b,
                                                  int inner = 5);

}  // namespace fake_web
