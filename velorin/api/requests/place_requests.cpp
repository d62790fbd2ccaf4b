/*
 * Reads the bodies of the place and file commands, checking only what has to be known before a
 * command begins. Text is taken as it comes, favourite records are passed on whole, and export
 * points are converted here with any failure held back until they are used.
 */
#include "velorin/api/requests/place_requests.h"

#include <stdexcept>

namespace velorin::api {
namespace {

// A value the favourites store might read as a number: anything but null, a list or an
// object.
bool can_be_number(const json& v) { return !v.is_null() && !v.is_array() && !v.is_object(); }

}  // namespace

CoordsParseRequest parse_coords_parse_request(const json& body) { return {to_text(field(body, "text"))}; }

GpxUploadRequest parse_gpx_upload_request(const json& body) {
  return {to_text(field(body, "content")), to_text(field(body, "filename"), "track.gpx")};
}

GpxExportRequest parse_gpx_export_request(const json& body) {
  const json& waypoints = field(body, "waypoints");
  // Thrown at once, outside the Deferred, so an empty export is refused before the points are
  // read.
  if (!truthy(waypoints)) throw CommandError(400, "Nothing to export.");
  // Conversion happens now, while the reference into the body is valid. One unreadable point fails
  // the whole list, so a shortened track is never handed over.
  return {Deferred<std::vector<GpxPoint>>::read([&] {
    if (!waypoints.is_array()) throw std::invalid_argument("waypoints must be a list of points");
    std::vector<GpxPoint> points;
    for (const json& w : waypoints) points.push_back(GpxPoint::from_json(w));
    return points;
  })};
}

FavouriteAddRequest parse_favourite_add_request(const json& body) {
  // This rules out only kinds of value that cannot be a number; a text passes whatever it says.
  if (!can_be_number(field(body, "lat")) || !can_be_number(field(body, "lon"))) {
    throw CommandError(400, "A favourite needs lat and lon.");
  }
  return {body};
}

FavouriteUpdateRequest parse_favourite_update_request(const json& body) {
  const json& changes = field(body, "changes");
  // Anything but an object becomes {}, so the update then carries no changes.
  return {to_text(field(body, "id")), changes.is_object() ? changes : json::object()};
}

FavouriteRemoveRequest parse_favourite_remove_request(const json& body) {
  // "ids" is preferred and "id" is used only when "ids" is falsy: {"ids": null, "id": "a"} removes
  // "a". With neither, the list stays empty and no error is raised.
  const json* chosen = nullptr;
  if (truthy(field(body, "ids"))) chosen = &field(body, "ids");
  else if (truthy(field(body, "id"))) chosen = &field(body, "id");
  FavouriteRemoveRequest request;
  if (chosen && chosen->is_array()) {
    for (const json& id : *chosen) {
      // Nulls are skipped, as they would otherwise turn into empty ids.
      if (!id.is_null()) request.ids.push_back(to_text(id));
    }
  } else if (chosen) {
    request.ids.push_back(to_text(*chosen));
  }
  return request;
}

FavouriteImportRequest parse_favourite_import_request(const json& body) {
  FavouriteImportRequest request;
  // An empty text still counts as given; only null or a missing key leaves it unset.
  if (const json& given = field(body, "text"); !given.is_null()) request.text = to_text(given);
  request.group = to_text(field(body, "group"));
  return request;
}

FavouriteExportRequest parse_favourite_export_request(const json& body) {
  const json& format = field(body, "format");
  // The match is exact, so "CSV" gives "json".
  return {format.is_string() && format.get_ref<const std::string&>() == "csv" ? "csv" : "json"};
}

PlaceInfoRequest parse_place_info_request(const json& body) {
  std::optional<double> lat = to_number(field(body, "lat"));
  std::optional<double> lon = to_number(field(body, "lon"));
  if (!lat || !lon) throw CommandError(400, "lat and lon are required.");
  return {*lat, *lon};
}

SearchRequest parse_search_request(const json& body) { return {to_text(field(body, "q"))}; }

}  // namespace velorin::api
