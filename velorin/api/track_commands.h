#pragma once
// The track commands: open or drop a GPX, KML or GeoJSON track, play it as recorded
// (pause, resume, seek, speed-up, stop), and save the session's journey as a timed GPX
// track.
namespace velorin::api {

void register_track_commands();

}  // namespace velorin::api
