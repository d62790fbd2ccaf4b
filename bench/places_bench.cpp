// Places and files: the coordinate parser on a long chat, reading a large GPX track,
// importing and exporting a full favourites store.
//
//   build/bench_places_bench                      the timings
//   build/bench_places_bench --gpx-peak-memory    peak memory of reading a 100,000-point track
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "velorin/core/places/coords.h"
#include "velorin/core/places/favourites.h"
#include "velorin/core/places/gpx_handler.h"

namespace {

using namespace velorin;
namespace fs = std::filesystem;

// Owns one new directory for as long as the object lives. Its destructor removes the directory
// with everything in it, so a store that writes there must be done with its files by then.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place with a unique suffix, so it needs this writable
    // copy. If it fails, the program aborts, as no store could be set up.
    std::string pattern = (fs::temp_directory_path() / "velorin-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor;
    // the error is dropped and the folder may stay behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// About 20,000 characters of chat: sentences, decimal pairs, DMS, a few map links.
std::string chat_text(bool with_links) {
  const char* pieces[] = {
      "hey, are we still on for tomorrow? ",
      "meet me at 30.0444, 31.2357 near the entrance; ",
      "or the cafe at N 40\u00B0 42.767' W 74\u00B0 0.35' which is closer. ",
      "lol ok 12 people, 3 cars, 2.5 hours drive ",
      "33\u00B052'07.7\"S 151\u00B012'33.5\"E was the old place\n",
      "bring 30.5 x 31.5 snacks | ",
  };
  const char* links[] = {
      "https://www.google.com/maps/place/Somewhere/@48.8584,2.2945,17z/data=!3d48.8584!4d2.2945 ",
      "https://maps.example.com/?q=51.5007,-0.1246 ",
  };
  std::string text;
  size_t n = 0;
  while (text.size() < 20'000) {
    text += pieces[n % std::size(pieces)];
    // A link follows every tenth piece, and the two links take turns: n = 9 gives links[0], n = 19
    // gives links[1], n = 29 links[0] again.
    if (with_links && n % 10 == 9) text += links[(n / 10) % std::size(links)];
    ++n;
  }
  // The loop can overshoot by part of a piece or a link, so the text is cut to exactly 20,000
  // bytes and may end in the middle of one.
  text.resize(20'000);
  return text;
}

void BM_ParseCoordinatesChatWithLinks(benchmark::State& state) {
  std::string text = chat_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(coords::parse_coordinates(text));
}
BENCHMARK(BM_ParseCoordinatesChatWithLinks)->Unit(benchmark::kMillisecond);

void BM_ParseCoordinatesChatFreeText(benchmark::State& state) {
  std::string text = chat_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(coords::parse_coordinates(text, 1'000'000));
}
BENCHMARK(BM_ParseCoordinatesChatFreeText)->Unit(benchmark::kMillisecond);

// White space between words, as pasted from a spreadsheet or a padded message: the
// parser stays linear in the length of such runs.
void BM_ParseCoordinatesLongBlankRuns(benchmark::State& state) {
  std::string text = "start";
  // Each round adds 2,000 spaces, two no-break spaces of two bytes each in UTF-8 and a four-letter
  // word, 2,008 bytes in all. Ten rounds after the five bytes of "start" give 20,085 bytes.
  while (text.size() < 20'000) {
    text.append(2'000, ' ');
    text += "\u00A0\u00A0word";
  }
  for (auto _ : state) benchmark::DoNotOptimize(coords::parse_coordinates(text));
}
BENCHMARK(BM_ParseCoordinatesLongBlankRuns)->Unit(benchmark::kMillisecond);

std::string big_track(size_t points) {
  std::vector<GpxPoint> track;
  track.reserve(points);
  // Neighbouring points differ by 0.00001 degree on both axes, so no two are equal; the last of
  // 100,000 is near 30.99999, 31.99999. The elevation climbs from 20.0 to 69.5 over 100 points,
  // then starts again at 20.0.
  for (size_t i = 0; i < points; ++i) track.push_back({30.0 + i * 1e-5, 31.0 + i * 1e-5, 20.0 + (i % 100) * 0.5});
  return GPXHandler::generate_gpx(track);
}

void BM_ParseGpx100kPoints(benchmark::State& state) {
  std::string xml = big_track(100'000);
  for (auto _ : state) benchmark::DoNotOptimize(GPXHandler::parse_gpx(xml));
}
BENCHMARK(BM_ParseGpx100kPoints)->Unit(benchmark::kMillisecond);

void BM_ImportFreeText2000Lines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "stop " + std::to_string(i) + ": " + std::to_string(10.00005 + i * 0.001) + ", " +
            std::to_string(20.00005 + i * 0.002) + "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets an empty folder and a new store, so no import meets the places of the
    // one before. The pointer lets reset() delete the folder while the clock is stopped; a plain
    // local would be deleted at the end of the body, inside the measured time.
    auto folder = std::make_unique<TempFolder>();
    favourites::FavouritesStore store(folder->path);
    state.ResumeTiming();
    size_t added = store.import_text(text);
    state.PauseTiming();
    if (added != 2000) state.SkipWithError("not every line was imported");
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportFreeText2000Lines)->Unit(benchmark::kMillisecond);

void BM_Export2000(benchmark::State& state, const char* fmt) {
  TempFolder folder;
  favourites::FavouritesStore store(folder.path);
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    // The name holds a comma, which a CSV field can carry only within quotes, and a letter outside
    // ASCII.
    text += "{\"name\": \"Place " + std::to_string(i) + ", caf\u00E9\", \"lat\": " + std::to_string(10.00005 + i * 0.001) +
            ", \"lon\": " + std::to_string(20.00005 + i * 0.002) + ", \"note\": \"a note\"},";
  }
  // Every object was written with a comma after it; the last one is dropped before the brackets
  // turn the list into a JSON array.
  text = "[" + text.substr(0, text.size() - 1) + "]";
  // An error set before the loop makes it run no iterations, so no return is needed here.
  if (store.import_text(text) != 2000) state.SkipWithError("store not filled");
  for (auto _ : state) benchmark::DoNotOptimize(store.export_text(fmt));
}
BENCHMARK_CAPTURE(BM_Export2000, csv, "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export2000, json, "json")->Unit(benchmark::kMillisecond);

// Reads one figure of this process from the first status line that starts with key. For "VmHWM:"
// and a line ending in "5120 kB", atol skips the blanks, stops at the unit and gives 5120. Gives
// -1 when no line matches.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

int gpx_peak_memory() {
  // VmHWM is a high-water mark that does not fall when memory is freed, so the three readings must
  // stay in this order. The second also covers the point vector that big_track has already freed;
  // the third rises only if parsing goes above that peak.
  long before = status_kib("VmHWM:");
  std::string xml = big_track(100'000);
  long with_text = status_kib("VmHWM:");
  auto points = GPXHandler::parse_gpx(xml);
  long after = status_kib("VmHWM:");
  std::printf("GPX of %zu points, %.1f MB of text\n", points.size(), xml.size() / 1e6);
  std::printf("peak resident memory: %.1f MB at start, %.1f MB with the text, %.1f MB after reading\n", before / 1024.0,
              with_text / 1024.0, after / 1024.0);
  return points.size() == 100'000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Checked before the library sees the arguments, since it would reject this flag as
    // unrecognized. No benchmark runs in this mode, so none can raise the peak first.
    if (std::strcmp(argv[i], "--gpx-peak-memory") == 0) return gpx_peak_memory();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
