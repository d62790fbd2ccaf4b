/*
 * Opens recorded tracks, plays and steers them on the engine, and exports the session's journey.
 * Opened files and uploaded text meet in one reply builder, which puts the full track in the
 * backend's store and gives the page an id; play looks that id up and posts a plan to the engine.
 * Pause, resume, seek and speed-up wait for the engine's yes or no and then reply from a fresh
 * status record, while play and stop post their work and reply without its result. Problems leave
 * the handlers as CommandError with a status code.
 */
#include "velorin/api/track_commands.h"

#include <filesystem>
#include <system_error>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/export_target.h"
#include "velorin/api/reply_values.h"
#include "velorin/api/requests/track_requests.h"
#include "velorin/base/file_io.h"
#include "velorin/base/rounding.h"
#include "velorin/core/movement/plans/track_plan.h"
#include "velorin/core/places/gpx_handler.h"

namespace velorin::api {
namespace {

namespace fs = std::filesystem;

// What the page draws of a track, and the stops it may take for a road route.
constexpr std::size_t PREVIEW_POINTS = 2'000;
// Equal to the most waypoints a route body takes (2..200); a larger value here would offer stops
// that the route commands refuse.
constexpr std::size_t ROUTE_STOPS = 200;

// Each path keeps its own array of [lat, lon] pairs, so the end of one is not joined to the start
// of the next.
json paths_json(const std::vector<Path>& paths) {
  json out = json::array();
  for (const Path& path : paths) {
    json line = json::array();
    for (const Point& p : path) line.push_back(json::array({p.lat, p.lon}));
    out.push_back(std::move(line));
  }
  return out;
}

// Keeps the track and describes it: the full track stays here, the page gets its id, a
// simplified course to draw and up to 200 stops for a road route.
json track_reply(Context& backend, TrackFile file, const std::string& filename) {
  // Must come before the reply is built, since points.front() below is undefined on an empty
  // track.
  if (file.track.points.empty()) throw CommandError(400, "The " + file.format + " file contains no points.");
  file.track.name = filename;
  // The name is set before this move because the track is const from here on. The store and a
  // playing plan can then share one object, and file.track must not be used again; file.format
  // still can.
  auto track = std::make_shared<const Track>(std::move(file.track));
  json reply = json::object();
  reply["track_id"] = backend.tracks().put(track);
  reply["filename"] = filename;
  reply["format"] = file.format;
  reply["points"] = track->points.size();
  reply["segments"] = track->segment_starts.size();
  reply["timed"] = track->timed();
  // Metres become kilometres with two decimals: 12344 m gives 12.34.
  reply["distance_km"] = round_to(track->length_m() / 1000.0, 2);
  reply["duration_s"] = round_to(track->duration_s(), 1);
  reply["start"] = point_json(track->points.front().point());
  reply["preview"] = paths_json(simplified_paths(*track, PREVIEW_POINTS));
  reply["stops"] = points_json(evenly_thinned(*track, ROUTE_STOPS));
  return reply;
}

json read_reply(Context& backend, std::string_view text, const std::string& filename) {
  try {
    return track_reply(backend, read_track_text(text, filename), filename);
  } catch (const TrackFormatError& e) {
    throw CommandError(400, e.what());
  }
}

// On the command line, the file named by "path"; in the window, the one picked in the
// open dialog (a path the page names is never read).
std::optional<std::string> source_file(Context& backend, const json& body) {
  if (backend.exports_take_a_path()) {
    const std::string given = string_field(body, "path");
    if (given.empty()) throw CommandError(400, "Name the file to read in \"path\", for example \"run.gpx\".");
    return given;
  }
  desktop::Window* window = backend.window();
  // Having no window ends like a closed dialog: the caller gets nullopt and sends the cancelled
  // reply.
  if (!window) return std::nullopt;
  std::vector<std::string> paths = window->open_file_dialog(
      {{"Tracks", {"*.gpx", "*.kml", "*.geojson", "*.json"}}, {"All files", {"*.*"}}}, false);
  if (paths.empty() || paths.front().empty()) return std::nullopt;
  return paths.front();
}

json track_open(Api& api, const json& body) {
  Context& backend = backend_of(api);
  std::optional<std::string> path = source_file(backend, body);
  if (!path) return cancelled_reply();
  std::error_code ec;
  // The error_code form keeps a missing file from throwing a filesystem_error; it becomes a 400
  // that names the file without its folder, "run.gpx" for "/tracks/run.gpx".
  const std::uintmax_t bytes = fs::file_size(*path, ec);
  if (ec) throw CommandError(400, "Velorin could not read " + fs::path(*path).filename().string() + ".");
  try {
    check_track_size(bytes, "track");  // refused before it is read into memory
  } catch (const TrackLimitError& e) {
    throw CommandError(400, e.what());
  }
  std::string text = read_text_file(*path, false);
  return read_reply(backend, text, fs::path(*path).filename().string());
}

// The text is already in the body, so this skips the file steps of track_open and joins it at
// read_reply.
json track_upload(Api& api, const json& body) {
  TrackUploadRequest request = parse_track_upload_request(body);
  return read_reply(backend_of(api), request.content, request.filename);
}

// These small coroutines give backend.run something to await. The numbers are copied into the
// coroutine, but the engine is held by reference and must live until the run is over.
asio::awaitable<bool> seek_on(LocationEngine& engine, double moment_s, std::optional<std::size_t> point) {
  co_return engine.seek_playback(moment_s, point);
}
asio::awaitable<bool> pause_on(LocationEngine& engine, bool paused) { co_return engine.set_plan_paused(paused); }
asio::awaitable<bool> speedup_on(LocationEngine& engine, double speedup) {
  co_return engine.set_playback_speedup(speedup);
}

// The mode alone is not enough, as a plan of another kind can run in routing mode too.
// route_progress is tested before it is dereferenced.
bool track_playing(Context& backend) {
  const EngineStatus status = backend.engine().get_status();
  return status.mode == EngineMode::routing && status.route_progress && status.route_progress->kind == "track";
}

// 409 rather than 400: the request is well formed, but the engine's present state does not allow
// it.
CommandError no_track() { return CommandError(409, "No track is playing."); }

// The playing track's place in the status (route_progress), as the reply.
json playing_reply(Context& backend) {
  // The record is taken once, after the engine has answered, so the pause state, position and
  // progress belong together.
  json status = backend.status_record();
  json reply = json::object();
  reply["is_paused"] = status["is_paused"];
  reply["lat"] = status["lat"];
  reply["lon"] = status["lon"];
  reply["progress"] = status["route_progress"];
  return reply;
}

json track_play(Api& api, const json& body) {
  Context& backend = backend_of(api);
  TrackPlayRequest request = parse_track_play_request(body);
  std::shared_ptr<const Track> track = backend.tracks().get(request.track_id);
  // An empty id asks for the newest track, so a miss means none is open; with an id given, the
  // store no longer has that one.
  if (!track) {
    throw CommandError(404, request.track_id.empty() ? "Open a track first." : "That track is no longer open; open it again.");
  }
  TrackPlayOptions options;
  options.laps = request.laps;
  options.ping_pong = request.ping_pong;
  options.speedup = request.speedup;
  options.use_times = request.use_times;
  options.speed_kmh = backend.engine().speed_kmh();
  auto plan = std::make_shared<TrackPlan>(track, options);
  // The posted work may run after this function has returned, so it holds the plan by shared
  // pointer and copies the start and range. Only the engine is captured by reference.
  backend.post([&engine = backend.engine(), plan, start = plan->start(), range = request.speed_range] {
    engine.start_plan(plan, start, range);
  });
  json reply = json::object();
  // Echoes the id that was asked for: when the newest track was played through an empty id, the
  // reply has null.
  reply["track_id"] = request.track_id.empty() ? json(nullptr) : json(request.track_id);
  reply["points"] = track->points.size();
  // Asked of the plan, which was built with this request's options, while points and distance
  // describe the track itself.
  reply["timed"] = plan->timed();
  reply["duration_s"] = round_to(plan->duration_s(), 1);
  reply["distance_km"] = round_to(track->length_m() / 1000.0, 2);
  reply["speedup"] = request.speedup;
  reply["start"] = point_json(plan->start());
  return reply;
}

json track_pause(Api& api, const json&) {
  Context& backend = backend_of(api);
  // The first test keeps this command from pausing a plan of another kind, and when it fails the
  // engine is not touched. A false from the engine gives the same 409.
  if (!track_playing(backend) || !backend.run(pause_on(backend.engine(), true), 10.0)) throw no_track();
  return playing_reply(backend);
}

json track_resume(Api& api, const json&) {
  Context& backend = backend_of(api);
  if (!track_playing(backend) || !backend.run(pause_on(backend.engine(), false), 10.0)) throw no_track();
  return playing_reply(backend);
}

json track_seek(Api& api, const json& body) {
  Context& backend = backend_of(api);
  TrackSeekRequest request = parse_track_seek_request(body);
  // No separate test here: the engine's answer alone decides. The body is parsed before this, so a
  // bad one gives 400 even when nothing is playing.
  if (!backend.run(seek_on(backend.engine(), request.moment_s, request.point), 10.0)) throw no_track();
  return playing_reply(backend);
}

json track_speedup(Api& api, const json& body) {
  Context& backend = backend_of(api);
  const double speedup = parse_track_speedup_request(body);
  if (!backend.run(speedup_on(backend.engine(), speedup), 10.0)) throw no_track();
  return playing_reply(backend);
}

json track_stop(Api& api, const json&) {
  Context& backend = backend_of(api);
  // stop_route is not told which kind of plan to end, so without this test the command could end a
  // plan that is not a track.
  if (!track_playing(backend)) throw no_track();
  // Posted and not waited for, so the reply is empty: a status read at this point could still show
  // the track playing.
  backend.post([&engine = backend.engine()] { engine.stop_route(); });
  return json::object();
}

// The positions sent to the phones in this session, as a GPX track with their times.
json journey_export(Api& api, const json& body) {
  Context& backend = backend_of(api);
  // A copy of its own, so the file, the point count and the duration agree even if positions are
  // sent meanwhile.
  Track journey = backend.engine().journey().track();
  // Checked before the target is settled, so nobody is asked where to save an empty journey.
  if (journey.points.empty()) throw CommandError(400, "Nothing to export: no position has been sent yet.");
  std::optional<std::string> path = export_target(api, body, "Velorin Journey.gpx");
  if (!path) return cancelled_reply();
  write_file_atomically(*path, GPXHandler::generate_track(journey, "Velorin journey"));
  json reply = json::object();
  reply["saved_to"] = *path;
  reply["points"] = journey.points.size();
  reply["duration_s"] = round_to(journey.duration_s(), 1);
  return reply;
}

}  // namespace

// The handlers are local to this file, so these lines are the only way to reach them; a new
// command needs its own line here.
void register_track_commands() {
  route("POST", "/api/track/open", track_open);
  route("POST", "/api/track/upload", track_upload);
  route("POST", "/api/track/play", track_play);
  route("POST", "/api/track/pause", track_pause);
  route("POST", "/api/track/resume", track_resume);
  route("POST", "/api/track/seek", track_seek);
  route("POST", "/api/track/speedup", track_speedup);
  route("POST", "/api/track/stop", track_stop);
  route("POST", "/api/journey/export", journey_export);
}

}  // namespace velorin::api
