#include "velorin/api/place_commands.h"

#include <filesystem>
#include <vector>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/export_target.h"
#include "velorin/api/reply_values.h"
#include "velorin/api/requests/place_requests.h"
#include "velorin/base/file_io.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/utf8.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/places/coords.h"
#include "velorin/core/places/favourites.h"
#include "velorin/core/places/geocoder.h"
#include "velorin/core/places/gpx_handler.h"
#include "velorin/core/places/placeinfo.h"

namespace velorin::api {
namespace {

namespace fs = std::filesystem;

constexpr size_t PARSE_MAX_CHARS = 20'000;
constexpr int PARSE_MAX_POINTS = 200;  // a route's stops

#ifdef _WIN32
constexpr const char* PLATFORM_LINE_BREAK = "\r\n";
#else
constexpr const char* PLATFORM_LINE_BREAK = "\n";
#endif

desktop::Window* window_of(Api& api) { return backend_of(api).window(); }

// The first path chosen in an open dialog; nullopt when cancelled or there is no window.
std::optional<std::string> pick_file(Api& api, const std::vector<desktop::FileFilter>& filters) {
  desktop::Window* window = window_of(api);
  if (!window) return std::nullopt;
  std::vector<std::string> paths = window->open_file_dialog(filters, false);
  if (paths.empty() || paths.front().empty()) return std::nullopt;
  return paths.front();
}

// --- coordinates -----------------------------------------------------------------------

json coords_parse(Api&, const json& body) {
  CoordsParseRequest request = parse_coords_parse_request(body);
  std::string_view head = utf8::cut(request.text, PARSE_MAX_CHARS);
  // As many points as a route takes, and how many there were, so the page can say what
  // it left out.
  coords::FoundPoints found = coords::find_all_coordinates(head, PARSE_MAX_POINTS);
  json reply = json::object();
  reply["points"] = points_json(found.points);
  reply["found"] = found.total;
  return reply;
}

json clipboard_scan(Api& api, const json&) {
  std::string text = coords::cut_clipboard_text(backend_of(api).clipboard_text());
  json reply = json::object();
  reply["has_text"] = !utf8::trim(text).empty();
  reply["points"] = points_json(coords::parse_coordinates(text));
  return reply;
}

// --- GPX -------------------------------------------------------------------------------

json gpx_result(std::string_view text, const std::string& name) {
  std::vector<GpxPoint> points;
  try {
    points = GPXHandler::parse_gpx(text);
  } catch (const GpxFormatError& e) {
    throw CommandError(400, e.what());
  }
  if (points.empty()) throw CommandError(400, "The GPX file contains no points.");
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
  if (!path) return cancelled_reply();
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(*path, ec);
  try {
    if (!ec) GPXHandler::check_size(bytes);  // refused before it is read into memory
  } catch (const GpxLimitError& e) {
    throw CommandError(400, e.what());
  }
  std::string text = read_text_file(*path, false);
  return gpx_result(text, fs::path(*path).filename().string());
}

json gpx_upload(Api&, const json& body) {
  GpxUploadRequest request = parse_gpx_upload_request(body);
  return gpx_result(request.content, request.filename);
}

json gpx_export(Api& api, const json& body) {
  GpxExportRequest request = parse_gpx_export_request(body);
  std::optional<std::string> path = export_target(api, body, "Velorin Route.gpx");
  if (!path) return cancelled_reply();

  const std::vector<GpxPoint>& points = request.points.get();  // unreadable points fail here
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

// The favourites, and what the page should tell the user about entries or files that
// could not be read (they are kept, not lost).
json fav_list(Api&, const json&) {
  favourites::Listing listing = favourites::store().list();
  json reply = json::object();
  reply["favourites"] = favourites_json(listing.favourites);
  reply["unreadable_entries"] = listing.unreadable_entries;
  reply["notice"] = listing.notice.empty() ? json(nullptr) : json(listing.notice);
  return reply;
}

json fav_add(Api&, const json& body) {
  FavouriteAddRequest request = parse_favourite_add_request(body);
  try {
    return favourites::store().add(request.record).to_json();
  } catch (const favourites::FavouriteError& e) {
    throw CommandError(400, e.what());
  }
}

json fav_update(Api&, const json& body) {
  FavouriteUpdateRequest request = parse_favourite_update_request(body);
  try {
    return favourites::store().update(request.id, request.changes).to_json();
  } catch (const favourites::FavouriteNotFound&) {
    throw CommandError(404, "That favourite no longer exists.");
  } catch (const favourites::FavouriteError& e) {
    throw CommandError(400, e.what());
  }
}

json fav_remove(Api&, const json& body) {
  FavouriteRemoveRequest request = parse_favourite_remove_request(body);
  return json{{"removed", favourites::store().remove(request.ids)}};
}

json fav_import(Api& api, const json& body) {
  FavouriteImportRequest request = parse_favourite_import_request(body);
  std::string text;
  if (request.text) {
    text = *request.text;
  } else {
    std::optional<std::string> path =
        pick_file(api, {{"Favourites", {"*.json", "*.csv", "*.txt", "*.gpx", "*.kml", "*.geojson"}},
                        {"All files", {"*.*"}}});
    if (!path) return cancelled_reply();
    text = read_text_file(*path, true, IMPORT_MAX_CHARS);
  }
  favourites::FavouritesStore::ImportCounts counts = favourites::store().import_with_counts(text, request.group);
  return json{{"added", counts.added},
              {"already_there", counts.already_there},
              {"unreadable", counts.unreadable},
              {"over_limit", counts.over_limit}};
}

json fav_export(Api& api, const json& body) {
  FavouriteExportRequest request = parse_favourite_export_request(body);
  std::optional<std::string> path = export_target(api, body, "Velorin Favourites." + request.format);
  if (!path) return cancelled_reply();
  std::string text = favourites::store().export_text(request.format);
  write_file_atomically(*path, text);
  return json{{"saved_to", *path}};
}

// --- places ----------------------------------------------------------------------------

json place_info(Api&, const json& body) {
  PlaceInfoRequest request = parse_place_info_request(body);
  return placeinfo::place_info(request.lat, request.lon);
}

json search(Api&, const json& body) {
  SearchRequest request = parse_search_request(body);
  std::vector<geocoder::SearchResult> results;
  try {
    results = geocoder::search(request.query, 5);
  } catch (const std::exception& e) {
    throw CommandError(503, "Search is unavailable right now (" + std::string(e.what()) + ").");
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
    throw CommandError(503, "Could not estimate your position (" + std::string(e.what()) + ").");
  }
  // A position off the globe is no answer: it is neither shown nor taken.
  if (!valid_position({where.lat, where.lon}))
    throw CommandError(503, "Could not estimate your position (the service gave a position off the globe).");
  Context& backend = backend_of(api);
  LocationEngine& engine = backend.engine();
  if (engine.mode() == EngineMode::idle && (where.lat != 0.0 || where.lon != 0.0)) {
    backend.post([&engine, lat = where.lat, lon = where.lon] { engine.set_idle_position(lat, lon); });
  }
  return where.to_json();
}

}  // namespace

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
