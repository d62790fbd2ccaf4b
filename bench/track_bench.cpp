// Tracks: reading a 100,000-point GPX track (time and added memory), and a recorded track
// played at ×1 to the fake iPhone, each position's arrival against the moment of the
// recording it shows (median error, and the drift from the start of the run to its end).
//
//   ./build/bench_track_bench [playback seconds, default 600]
//
// Run it on an otherwise idle machine: arrivals are wall-clock times.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/latency.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "support/scoped_env.h"
#include "support/test_backend.h"
#include "velorin/core/places/track.h"
#include "velorin/ios/device_services.h"

using namespace velorin;
using velorin::bench::percentile;

namespace {

constexpr double T0 = 1714550400.0;
constexpr double LAT = 48.85, LON = 2.35;
const char* kUdid = "00008101-000A1B2C3D4E5F62";

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

// A walk or a ride recorded once a second, east along a parallel at a pace that changes
// (so that a position tells its moment), with elevations as a device writes them.
std::vector<TrackPoint> recording(int points) {
  std::vector<TrackPoint> out;
  double lon = LON;
  for (int i = 0; i < points; ++i) {
    const double speed_mps = 2.0 + 1.5 * std::sin(i / 40.0);
    out.push_back({LAT, lon, 35.0 + std::sin(i / 100.0) * 10, T0 + i});
    lon += speed_mps / (111'195.0 * std::cos(LAT * M_PI / 180));
  }
  return out;
}

std::string gpx_of(const std::vector<TrackPoint>& points) {
  std::string gpx = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="bench" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>bench</name><trkseg>
)";
  for (const TrackPoint& p : points) {
    gpx += fmt::format("  <trkpt lat=\"{:.7f}\" lon=\"{:.7f}\"><ele>{:.1f}</ele><time>{}</time></trkpt>\n", p.lat, p.lon,
                       p.elevation, format_iso_time(p.time));
  }
  return gpx + "</trkseg></trk></gpx>\n";
}

void bench_load() {
  const std::string gpx = gpx_of(recording(100'000));
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    const auto started = std::chrono::steady_clock::now();
    TrackFile file = read_track_text(gpx, "bench.gpx");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (file.track.points.size() != 100'000) std::abort();
  }
  malloc_trim(0);
  const double before = rss_mb();
  TrackFile held = read_track_text(gpx, "bench.gpx");
  malloc_trim(0);
  const double after = rss_mb();
  std::printf("load 100,000-point GPX (%.1f MB): median %.0f ms, slowest %.0f ms; added memory %.1f MB (%zu points held)\n",
              gpx.size() / 1e6, percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), after - before,
              held.track.points.size());
}

// The moment of the recording a longitude shows.
double moment_of(const std::vector<TrackPoint>& points, double lon) {
  auto it = std::lower_bound(points.begin(), points.end(), lon, [](const TrackPoint& p, double v) { return p.lon < v; });
  if (it == points.begin()) return 0.0;
  if (it == points.end()) return points.back().time - T0;
  const TrackPoint& b = *it;
  const TrackPoint& a = *(it - 1);
  return a.time - T0 + (lon - a.lon) / (b.lon - a.lon) * (b.time - a.time);
}

void bench_playback(int seconds) {
  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  tests::ScopedEnv address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  fake_iphone::DeviceConfig phone;
  phone.udid = kUdid;
  phone.name = "Bench phone";
  phone.product_type = "iPhone14,5";
  phone.product_version = "16.7.2";
  fake.attach(phone);
  tests::TestBackend t(Backend::Options{.devices = ios::make_device_services(), .poll_interval_s = 0.1});
  for (int i = 0; i < 100 && t.backend->status_record()["active_device_id"] != kUdid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::vector<TrackPoint> points = recording(seconds + 5);
  const json opened = t.call("POST", "/api/track/upload", {{"content", gpx_of(points)}, {"filename", "bench.gpx"}});
  const auto started = std::chrono::system_clock::now();
  t.call("POST", "/api/track/play", {{"track_id", opened["data"]["track_id"]}});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  t.call("POST", "/api/track/stop");

  std::vector<double> errors_ms;  // arrival after the start, less the moment shown
  for (const auto& e : fake.journal().events_for(kUdid)) {
    if (e.kind != fake_iphone::LocationEvent::Kind::set) continue;
    const double arrived = std::chrono::duration<double>(e.time - started).count();
    errors_ms.push_back((arrived - moment_of(points, e.longitude)) * 1000.0);
  }
  if (errors_ms.size() < 20) {
    std::printf("playback: only %zu positions arrived\n", errors_ms.size());
    return;
  }
  std::vector<double> magnitudes;
  for (double e : errors_ms) magnitudes.push_back(std::fabs(e));
  const size_t tenth = errors_ms.size() / 10;
  std::vector<double> first(errors_ms.begin(), errors_ms.begin() + tenth);
  std::vector<double> last(errors_ms.end() - tenth, errors_ms.end());
  std::printf("playback %d s at x1: %zu positions; error median %.1f ms, 90th percentile %.1f ms, largest %.1f ms; "
              "first tenth %.1f ms, last tenth %.1f ms: drift %.1f ms\n",
              seconds, errors_ms.size(), percentile(magnitudes, 0.5), percentile(magnitudes, 0.9),
              *std::max_element(magnitudes.begin(), magnitudes.end()), percentile(first, 0.5), percentile(last, 0.5),
              percentile(last, 0.5) - percentile(first, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  bench_load();
  bench_playback(seconds > 0 ? seconds : 600);
  return 0;
}
