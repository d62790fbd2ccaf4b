#pragma once
// The bodies of the track commands, each read once into its struct. A bad value raises
// CommandError 400 with the page's sentence.
#include <optional>
#include <string>
#include <utility>

#include "velorin/api/request_values.h"

namespace velorin::api {

// POST /api/track/upload: the text of a dropped file.
struct TrackUploadRequest {
  std::string content;
  std::string filename;  // "track.gpx" when none is given
};
TrackUploadRequest parse_track_upload_request(const json& body);

// POST /api/track/play.
struct TrackPlayRequest {
  std::string track_id;         // "track_id": "" for the newest opened
  std::optional<int> laps = 1;  // "laps", or endless with "loop" or "ping_pong" (body_laps)
  bool ping_pong = false;
  double speedup = 1.0;         // "speedup": 0.5..32
  bool use_times = true;        // "use_times": false plays at the set speed
  std::optional<std::pair<double, double>> speed_range;
};
TrackPlayRequest parse_track_play_request(const json& body);

// POST /api/track/seek: "moment_s" (seconds from the start of the lap) or "point" (an
// index); "Say where to go: moment_s or point." when neither is given.
struct TrackSeekRequest {
  double moment_s = 0.0;
  std::optional<std::size_t> point;
};
TrackSeekRequest parse_track_seek_request(const json& body);

// POST /api/track/speedup: "speedup", 0.5..32 (required).
double parse_track_speedup_request(const json& body);

}  // namespace velorin::api
