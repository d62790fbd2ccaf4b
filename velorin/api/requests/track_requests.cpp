/*
 * Turns the JSON bodies of the track commands into request structs through the shared field
 * readers, so the command handlers work with plain values. Fields are read one after another, so
 * with several bad values the first one read decides the error.
 */
#include "velorin/api/requests/track_requests.h"

#include "velorin/core/movement/plans/track_plan.h"

namespace velorin::api {

TrackUploadRequest parse_track_upload_request(const json& body) {
  TrackUploadRequest request;
  request.content = string_field(body, "content");
  request.filename = string_field(body, "filename");
  if (request.filename.empty()) request.filename = "track.gpx";
  return request;
}

TrackPlayRequest parse_track_play_request(const json& body) {
  TrackPlayRequest request;
  request.track_id = string_field(body, "track_id");
  request.laps = body_laps(body);
  request.ping_pong = flag(body, "ping_pong");
  request.speedup = clamped_number(body, "speedup", 1.0, TrackPlan::MIN_SPEEDUP, TrackPlan::MAX_SPEEDUP);
  // An absent "use_times" counts as true; flag() decides only when the key is there.
  request.use_times = missing(body, "use_times") || flag(body, "use_times");
  request.speed_range = speed_range(body);
  return request;
}

TrackSeekRequest parse_track_seek_request(const json& body) {
  TrackSeekRequest request;
  // "point" wins when both are given, and "moment_s" is then not read at all.
  if (!missing(body, "point")) {
    std::optional<long long> point = to_whole(field(body, "point"));
    // Negatives are refused before the cast below, which would turn -1 into a huge index.
    if (!point || *point < 0) throw CommandError(400, "'point' must be a whole number from 0.");
    request.point = static_cast<std::size_t>(*point);
  } else if (!missing(body, "moment_s")) {
    request.moment_s = finite_number_field(body, "moment_s");
  } else {
    throw CommandError(400, "Say where to go: moment_s or point.");
  }
  return request;
}

double parse_track_speedup_request(const json& body) {
  if (missing(body, "speedup")) throw CommandError(400, "'speedup' must be a number.");
  return clamped_number(body, "speedup", 1.0, TrackPlan::MIN_SPEEDUP, TrackPlan::MAX_SPEEDUP);
}

}  // namespace velorin::api
