#pragma once
// The bodies of the place and file commands, each read once into its struct. A bad value
// raises CommandError 400 with the page's sentence; text values follow the text rule of
// base/json_values, so a missing one is "".
#include <optional>
#include <string>
#include <vector>

#include "velorin/api/request_values.h"
#include "velorin/core/places/gpx_handler.h"

namespace velorin::api {

// POST /api/coords/parse.
struct CoordsParseRequest {
  std::string text;
};
CoordsParseRequest parse_coords_parse_request(const json& body);

// POST /api/gpx/upload.
struct GpxUploadRequest {
  std::string content;
  std::string filename;  // "track.gpx" when none is given
};
GpxUploadRequest parse_gpx_upload_request(const json& body);

// POST /api/gpx/export: "Nothing to export." for falsy "waypoints". Points that cannot
// be read fail (std::invalid_argument, an internal error) only when they are used, after
// the save dialog.
struct GpxExportRequest {
  Deferred<std::vector<GpxPoint>> points;
};
GpxExportRequest parse_gpx_export_request(const json& body);

// POST /api/favourites/add: "A favourite needs lat and lon." unless both can be numbers;
// the store reads the rest of the record.
struct FavouriteAddRequest {
  json record;
};
FavouriteAddRequest parse_favourite_add_request(const json& body);

// POST /api/favourites/update.
struct FavouriteUpdateRequest {
  std::string id;
  json changes;  // always an object
};
FavouriteUpdateRequest parse_favourite_update_request(const json& body);

// POST /api/favourites/remove: the ids of "ids" (a list or one value), else of "id".
struct FavouriteRemoveRequest {
  std::vector<std::string> ids;
};
FavouriteRemoveRequest parse_favourite_remove_request(const json& body);

// POST /api/favourites/import: the text given, or nullopt to ask for a file.
struct FavouriteImportRequest {
  std::optional<std::string> text;
  std::string group;
};
FavouriteImportRequest parse_favourite_import_request(const json& body);

// POST /api/favourites/export: "csv" when asked for exactly, else "json".
struct FavouriteExportRequest {
  std::string format;
};
FavouriteExportRequest parse_favourite_export_request(const json& body);

// POST /api/place/info: "lat and lon are required." unless both convert.
struct PlaceInfoRequest {
  double lat = 0.0;
  double lon = 0.0;
};
PlaceInfoRequest parse_place_info_request(const json& body);

// POST /api/search.
struct SearchRequest {
  std::string query;  // "q"
};
SearchRequest parse_search_request(const json& body);

}  // namespace velorin::api
