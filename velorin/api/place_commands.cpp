#include "velorin/api/place_commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "velorin/api/context.h"
#include "velorin/api/bridge.h"
#include "velorin/api/request_values.h"
#include "velorin/platform/clipboard.h"
#include "velorin/core/places/coords.h"
#include "velorin/core/places/favourites.h"
#include "velorin/core/places/geocoder.h"
#include "velorin/core/places/gpx_handler.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/places/placeinfo.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/platform/window.h"
#include "velorin/base/utf8.h"

namespace velorin::api {
namespace {

namespace fs = std::filesystem;

constexpr size_t PARSE_MAX_CHARS = 20'000;

#ifdef _WIN32
constexpr const char* PLATFORM_LINE_BREAK = "\r\n";
#else
constexpr const char* PLATFORM_LINE_BREAK = "\n";
#endif

json cancelled() { return json{{"cancelled", true}}; }

json points_json(const std::vector<Point>& points) {
  json list = json::array();
  for (const Point& p : points) list.push_back(json{{"lat", p.lat}, {"lon", p.lon}});
  return list;
}

platform::Window* window_of(Api& api) { return backend_of(api).window(); }

// The first path chosen in an open dialog; nullopt when cancelled or there is no window.
std::optional<std::string> pick_file(Api& api, const std::vector<platform::FileFilter>& filters) {
  platform::Window* window = window_of(api);
  if (!window) return std::nullopt;
  std::vector<std::string> paths = window->open_file_dialog(filters, false);
  if (paths.empty() || paths.front().empty()) return std::nullopt;
  return paths.front();
}

std::optional<std::string> pick_save_path(Api& api, const std::string& suggested_name) {
  platform::Window* window = window_of(api);
  if (!window) return std::nullopt;
  std::optional<std::string> path = window->save_file_dialog(suggested_name, {});
  if (!path || path->empty()) return std::nullopt;
  return path;
}

// --- coordinates -----------------------------------------------------------------------

json coords_parse(Api&, const json& body) {
  std::string text = to_text(field(body, "text"));
  std::string_view head = utf8::cut(text, PARSE_MAX_CHARS);
  return json{{"points", points_json(coords::parse_coordinates(head))}};
}

json clipboard_scan(Api&, const json&) {
  std::string text = coords::cut_clipboard_text(platform::current_clipboard()->read_text());
  json reply = json::object();
  reply["has_text"] = !utf8::trim(text).empty();
  reply["points"] = points_json(coords::parse_coordinates(text));
  return reply;
}

// --- GPX -------------------------------------------------------------------------------

json _gpx_result(std::string_view text, const std::string& name) {
  std::vector<GpxPoint> points;
  try {
    points = GPXHandler::parse_gpx(text);
  } catch (const GpxFormatError& e) {
    throw HttpError(400, e.what());
  }
  if (points.empty()) throw HttpError(400, "The GPX file contains no points.");
  json waypoints = json::array();
  for (const GpxPoint& p : points) waypoints.push_back(p.to_json());
  json reply = json::object();
  reply["filename"] = name;
  reply["waypoints"] = std::move(waypoints);
  reply["distance_km"] = GPXHandler::total_distance_km(points);
  return reply;
}

json gpx_open(Api& api, const json&) {
  std::optional<std::string> path = pick_file(api, {{"GPX files", {"*.gpx"}}, {"All files", {"*.*"}}});
  if (!path) return cancelled();
  std::string text = read_text_file(*path, false);
  return _gpx_result(text, fs::path(*path).filename().string());
}

json gpx_upload(Api&, const json& body) {
  return _gpx_result(to_text(field(body, "content")), to_text(field(body, "filename"), "track.gpx"));
}

json gpx_export(Api& api, const json& body) {
  const json& waypoints = field(body, "waypoints");
  if (!truthy(waypoints)) throw HttpError(400, "Nothing to export.");
  std::optional<std::string> path = pick_save_path(api, "Velorin Route.gpx");
  if (!path) return cancelled();

  if (!waypoints.is_array()) throw std::invalid_argument("waypoints must be a list of points");
  std::vector<GpxPoint> points;
  for (const json& w : waypoints) points.push_back(GpxPoint::from_json(w));
  std::string document = GPXHandler::generate_gpx(points);
  std::string text;
  text.reserve(document.size());
  for (char c : document) {
    if (c == '\n') text += PLATFORM_LINE_BREAK;
    else text += c;
  }
  write_file_atomically(*path, text);
  return json{{"saved_to", *path}};
}

// --- favourites ------------------------------------------------------------------------

json favourites_json(const std::vector<favourites::Favourite>& list) {
  json out = json::array();
  for (const auto& f : list) out.push_back(f.to_json());
  return out;
}

json fav_list(Api&, const json&) { return json{{"favourites", favourites_json(favourites::store().load())}}; }

bool can_be_number(const json& v) { return !v.is_null() && !v.is_array() && !v.is_object(); }

json fav_add(Api&, const json& body) {
  if (!can_be_number(field(body, "lat")) || !can_be_number(field(body, "lon"))) {
    throw HttpError(400, "A favourite needs lat and lon.");
  }
  try {
    return favourites::store().add(body).to_json();
  } catch (const favourites::FavouriteError& e) {
    throw HttpError(400, e.what());
  }
}

json fav_update(Api&, const json& body) {
  std::string id = to_text(field(body, "id"));
  const json& changes = field(body, "changes");
  try {
    return favourites::store().update(id, changes.is_object() ? changes : json::object()).to_json();
  } catch (const favourites::FavouriteNotFound&) {
    throw HttpError(404, "That favourite no longer exists.");
  } catch (const favourites::FavouriteError& e) {
    throw HttpError(400, e.what());
  }
}

json fav_remove(Api&, const json& body) {
  const json* chosen = nullptr;
  if (truthy(field(body, "ids"))) chosen = &field(body, "ids");
  else if (truthy(field(body, "id"))) chosen = &field(body, "id");
  std::vector<std::string> ids;
  if (chosen && chosen->is_array()) {
    for (const json& id : *chosen) {
      if (!id.is_null()) ids.push_back(to_text(id));
    }
  } else if (chosen) {
    ids.push_back(to_text(*chosen));
  }
  return json{{"removed", favourites::store().remove(ids)}};
}

json fav_import(Api& api, const json& body) {
  std::string text;
  const json& given = field(body, "text");
  if (!given.is_null()) {
    text = to_text(given);
  } else {
    std::optional<std::string> path =
        pick_file(api, {{"Favourites", {"*.json", "*.csv", "*.txt"}}, {"All files", {"*.*"}}});
    if (!path) return cancelled();
    text = read_text_file(*path, true, IMPORT_MAX_CHARS);
  }
  std::string group = to_text(field(body, "group"));
  return json{{"added", favourites::store().import_text(text, group)}};
}

json fav_export(Api& api, const json& body) {
  const json& format = field(body, "format");
  std::string fmt = format.is_string() && format.get<std::string>() == "csv" ? "csv" : "json";
  std::optional<std::string> path = pick_save_path(api, "Velorin Favourites." + fmt);
  if (!path) return cancelled();
  std::string text = favourites::store().export_text(fmt);
  write_file_atomically(*path, text);
  return json{{"saved_to", *path}};
}

// --- places ----------------------------------------------------------------------------

json place_info(Api&, const json& body) {
  std::optional<double> lat = to_number(field(body, "lat"));
  std::optional<double> lon = to_number(field(body, "lon"));
  if (!lat || !lon) throw HttpError(400, "lat and lon are required.");
  return placeinfo::place_info(*lat, *lon);
}

json search(Api&, const json& body) {
  std::string query = to_text(field(body, "q"));
  std::vector<geocoder::SearchResult> results;
  try {
    results = geocoder::search(query, 5);
  } catch (const std::exception& e) {
    throw HttpError(503, "Search is unavailable right now (" + std::string(e.what()) + ").");
  }
  json list = json::array();
  for (const auto& r : results) list.push_back(r.to_json());
  return json{{"results", std::move(list)}};
}

// Moves an idle engine to the computer's rough position; the position is neither
// announced nor sent to the device, and a movement started meanwhile keeps its own.
json locate_ip(Api& api, const json&) {
  geocoder::IpLocation where;
  try {
    where = geocoder::locate_by_ip();
  } catch (const std::exception& e) {
    throw HttpError(503, "Could not estimate your position (" + std::string(e.what()) + ").");
  }
  Context& backend = backend_of(api);
  LocationEngine& engine = backend.engine();
  if (engine.mode() == EngineMode::idle && (where.lat != 0.0 || where.lon != 0.0)) {
    backend.post([&engine, lat = where.lat, lon = where.lon] { engine.set_idle_position(lat, lon); });
  }
  return where.to_json();
}

}  // namespace

std::string read_text_file(const fs::path& path, bool skip_bom, std::optional<size_t> max_chars) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string bytes;
  if (max_chars) {
    // Every character takes at most 4 bytes (an undecodable byte becomes one character),
    // so this many bytes always hold the characters kept, with the mark and a CR LF split.
    bytes.resize(*max_chars * 4 + 8);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    bytes.resize(static_cast<size_t>(in.gcount()));
  } else {
    std::optional<std::string> whole = read_file(path);
    if (!whole) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    bytes = std::move(*whole);
  }
  std::string_view view = bytes;
  if (skip_bom && view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  std::string decoded = utf8::sanitize(view);
  std::string text;
  text.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text += decoded[i];
    }
  }
  if (max_chars) text.resize(utf8::cut(text, *max_chars).size());
  return text;
}

void register_place_commands() {
  route("POST", "/api/coords/parse", coords_parse);
  route("POST", "/api/clipboard/scan", clipboard_scan);
  route("POST", "/api/gpx/open", gpx_open);
  route("POST", "/api/gpx/upload", gpx_upload);
  route("POST", "/api/gpx/export", gpx_export);
  route("GET", "/api/favourites", fav_list);
  route("POST", "/api/favourites/add", fav_add);
  route("POST", "/api/favourites/update", fav_update);
  route("POST", "/api/favourites/remove", fav_remove);
  route("POST", "/api/favourites/import", fav_import);
  route("POST", "/api/favourites/export", fav_export);
  route("POST", "/api/place/info", place_info);
  route("POST", "/api/search", search);
  route("GET", "/api/locate_ip", locate_ip);
}

}  // namespace velorin::api
