/*
 * Checks, in one process, where the program keeps and finds its files and how it reads and writes
 * them. Each test works in a temporary folder: it plants files, calls the code under test, then
 * compares what lies on disk, often byte for byte, so indentation, key order and escapes are part
 * of what is pinned. Configuration and settings fall back to defaults on bad input, while the
 * state file is merged under a lock so that several writers can share it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/base/config.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"

using namespace velorin;
namespace fs = std::filesystem;

namespace {
// The atomic write refuses a missing parent folder, so the folders are made first.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file_atomically(p, text);
}

// Keeps a copy of each record so a test can count and inspect them afterwards. It hears every
// logger while it is added.
struct CaptureSink : log::Sink {
  std::vector<log::Record> records;
  void write(const log::Record& r) override { records.push_back(r); }
};

}  // namespace

TEST(DataDir, CopiesTheFormerFolderOnceWithoutLogs) {
  tests::ScopedDataDir env;
  fs::path old = env.root().path() / "Quillmar";
  write(old / "favourites.json", "[1]");
  write(old / "logs" / "velorin.log", "old log");
  write(old / "nested" / "logs" / "x", "nested log");
  write(old / "nested" / "keep.txt", "keep");
  // Five hours back, so a copy that keeps the file's time can be told from one stamped at the
  // moment of copying.
  auto stamp = fs::last_write_time(old / "favourites.json") - std::chrono::hours(5);
  fs::last_write_time(old / "favourites.json", stamp);

  // The first call does the copying, so the former folder must be complete before it.
  fs::path dir = paths::data_dir();
  EXPECT_EQ(dir, env.data_dir());
  EXPECT_EQ(read_file(dir / "favourites.json"), "[1]");
  EXPECT_EQ(fs::last_write_time(dir / "favourites.json"), stamp);
  EXPECT_TRUE(fs::exists(dir / "nested" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  // Log folders are left out at any depth, while their neighbour `keep.txt` is copied.
  EXPECT_FALSE(fs::exists(dir / "nested" / "logs"));
  EXPECT_TRUE(fs::exists(old / "logs" / "velorin.log"));

  // Added after the first call: the data folder exists by then, so the second call copies nothing
  // more.
  write(old / "later.json", "{}");
  paths::data_dir();
  EXPECT_FALSE(fs::exists(dir / "later.json"));
  EXPECT_TRUE(fs::is_directory(paths::log_dir()));
#ifndef _WIN32  // no mode bits there: the user's own folders are private already
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the data folder is the user's alone";
#endif
}

TEST(DataDir, WithoutLocalAppDataUsesTheHomeFolder) {
  tests::TempDir home;
  // No value means the variable is unset for this test, which forces the fallback to the home
  // folder.
  tests::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  tests::ScopedEnv home_env("HOME", home.path().string());
  write(home / ".quillmar" / "settings.json", "{}");
  EXPECT_EQ(paths::data_dir(), home / ".velorin");
  EXPECT_TRUE(fs::exists(home / ".velorin" / "settings.json"));
}

// Where a program finds its resources, by what lies around its executable. `prefix/bin`
// is the executable's folder in every case; the source tree is used for a build folder only.
TEST(ResourceDir, FoundFromTheExecutablesPlaceAndTheSourceTreeOnlyForABuildFolder) {
  struct Case {
    const char* name;
    // Each is written with its parent folders, so these paths alone describe the layout.
    std::vector<std::string> files;  // under the case's root
    std::string want;                // "" for the source tree
    bool packaged;
  };
  // The rows show the precedence: `static` beside the program wins over the share folder, and the
  // share folder wins over a build folder's `CMakeCache.txt`. With nothing found the share path is
  // returned all the same, so a broken installation never picks up a source tree. In the fifth row
  // `prefix/bin/velorin` is the program itself, a file, and so no resource folder.
  const std::vector<Case> cases = {
      {"static beside the program", {"prefix/bin/static/index.html", "prefix/share/velorin/static/index.html"},
       "prefix/bin", true},
      {"a velorin folder beside the program", {"prefix/bin/velorin/static/index.html"}, "prefix/bin/velorin", true},
      {"installed under share", {"prefix/share/velorin/static/index.html", "prefix/bin/CMakeCache.txt"},
       "prefix/share/velorin", true},
      {"a build folder", {"prefix/bin/CMakeCache.txt"}, "", false},
      {"an installed program missing its files", {"prefix/bin/velorin"}, "prefix/share/velorin", true},
      {"a static file, not a folder", {"prefix/share/velorin/static"}, "prefix/share/velorin", true},
  };
  for (const Case& c : cases) {
    tests::TempDir root;
    for (const auto& file : c.files) write(root / file, "x");
    // Never created: the lookup hands it back without asking whether it exists.
    fs::path source = root / "source";
    paths::ResourceLookup found = paths::find_resources(root / "prefix" / "bin", source);
    EXPECT_EQ(found.dir, c.want.empty() ? source : root / c.want) << c.name;
    EXPECT_EQ(found.packaged, c.packaged) << c.name;
  }
}

TEST(Config, MergesDeeplyAndReplacesNonObjects) {
  json base = json::parse(R"({"map": {"maptiler_key": "", "style": "x"}, "support_url": "s"})");
  // Two objects are merged key by key; in every other pairing the new value replaces the old one
  // whole. A null is stored, not taken as a removal. Results are compared as text, so existing
  // keys must keep their places and new ones go to the end.
  struct Case {
    const char* extra;
    const char* want;
  } cases[] = {
      {R"({"map": {"maptiler_key": "K"}})", R"({"map": {"maptiler_key": "K", "style": "x"}, "support_url": "s"})"},
      {R"({"map": "text"})", R"({"map": "text", "support_url": "s"})"},
      {R"({"map": null, "new": [1]})", R"({"map": null, "support_url": "s", "new": [1]})"},
      {R"({"support_url": {"a": 1}})", R"({"map": {"maptiler_key": "", "style": "x"}, "support_url": {"a": 1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(config::merge(base, json::parse(c.extra))), c.want) << c.extra;
}

TEST(Config, AnUnreadableFileIsSkippedWithOneWarning) {
  tests::TempDir dir;
  write(dir / "shipped.json", "{ not json");
  write(dir / "bom.json", "\xEF\xBB\xBF{\"support_url\": \"bom\"}");
  write(dir / "array.json", "[1, 2]");
  write(dir / "user.json", R"({"map": {"maptiler_key": "user-key"}})");
  auto sink = std::make_shared<CaptureSink>();
  log::add_sink(sink);
  // Five files but three warnings: the missing one is skipped in silence and the last one is good.
  // The user's key shows that loading goes on after a bad file.
  json cfg = config::load({dir / "shipped.json", dir / "bom.json", dir / "array.json", dir / "missing.json", dir / "user.json"});
  log::remove_sink(sink);
  EXPECT_EQ(cfg["map"]["maptiler_key"], "user-key");
  // The file with the byte-order mark is otherwise valid JSON, yet its value must not come
  // through.
  EXPECT_EQ(cfg["support_url"], config::defaults()["support_url"]);
  ASSERT_EQ(sink->records.size(), 3u);
  for (const auto& r : sink->records) {
    EXPECT_EQ(r.level, log::Level::Warning);
    EXPECT_EQ(r.logger, "velorin.config");
    EXPECT_EQ(r.message.rfind("Ignoring unreadable config " + dir.path().string(), 0), 0u) << r.message;
  }
}

TEST(Config, ASyntaxErrorIsReportedWithItsLineAndColumn) {
  tests::TempDir dir;
  struct Case {
    const char* text;
    const char* want;  // the problem's message
  } cases[] = {
      {"{\n  \"map\": {\"maptiler_key\": \"k\"},\n  \"services\": {\"osrm\": \"http://x\",}\n}",
       "config.json line 3, column 35: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\"a\": 1", "config.json line 1, column 8: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"[1]", "config.json: the top level is not an object"},
      {"\xEF\xBB\xBF{}", "config.json: the file begins with a byte-order mark"},
  };
  for (const Case& c : cases) {
    write(dir / "config.json", c.text);
    std::vector<config::FileProblem> problems;
    json cfg = config::load({dir / "config.json"}, &problems);
    // A bad file contributes nothing, not even the `map` part that was well formed before the
    // error.
    EXPECT_EQ(cfg, config::defaults()) << c.text;
    ASSERT_EQ(problems.size(), 1u) << c.text;
    EXPECT_EQ(problems[0].file, dir / "config.json");
    EXPECT_EQ(problems[0].message, c.want);
  }
}

// A user's config.json that cannot be read may have sent every service to the user's own
// servers: no position goes to a built-in service until it is fixed or dismissed.
TEST(Config, EveryOutsideServiceHasAnAddress) {
  json d = config::defaults();
  EXPECT_EQ(d.begin().key(), "map");
  for (const char* name : {"osrm", "fossgis_osrm", "valhalla", "brouter", "maptiler", "nominatim", "ip_primary",
                           "ip_secondary", "open_meteo", "product_web"}) {
    // Stops the test before the next line, where indexing an absent key would add a null and the
    // conversion to a string would throw.
    ASSERT_TRUE(d["services"].contains(name)) << name;
    EXPECT_EQ(d["services"][name].get<std::string>().rfind("https://", 0), 0u) << name;
  }
}

TEST(AppSettings, KnownKeysOnlyAndDefaultsForBadFiles) {
  tests::TempDir dir;
  auto file = dir / "settings.json";
  // The file does not exist yet, so these are the defaults.
  EXPECT_EQ(app_settings::load(file), json::parse(R"({"hardware_acceleration": true, "developer_image_folder": ""})"));
  for (const char* bad : {"[1]", "not json", "\"text\"", ""}) {
    write(file, bad);
    EXPECT_EQ(app_settings::load(file), app_settings::DEFAULTS()) << bad;
  }
  // An unknown key is dropped, and the missing one is filled in from the defaults.
  write(file, R"({"theme": "dark", "hardware_acceleration": false})");
  EXPECT_EQ(to_json_text(app_settings::load(file)), R"({"hardware_acceleration": false, "developer_image_folder": ""})");
  // Saving an empty object keeps the stored false instead of going back to the default true: given
  // values are laid over those already in the file.
  app_settings::save(file, json::object());
  EXPECT_EQ(read_file(file), "{\n \"hardware_acceleration\": false,\n \"developer_image_folder\": \"\"\n}");
  EXPECT_EQ(app_settings::save(file, json{{"hardware_acceleration", true}, {"other", 1}})["hardware_acceleration"], true);
  EXPECT_EQ(read_file(file), "{\n \"hardware_acceleration\": true,\n \"developer_image_folder\": \"\"\n}");
}

TEST(StateFile, AWriterKeepsTheOtherWritersKeysInTheirOrder) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  write(file, R"({"last_sideload_launch": 1700000000.5, "zeta": "\u00e9"})");
  state_file::update(file, [](json& s) { s["last_position"] = json{{"lat", 48.85}, {"lon", 2.35}}; });
  EXPECT_EQ(read_file(file),
            "{\n  \"last_sideload_launch\": 1700000000.5,\n  \"zeta\": \"\\u00e9\",\n  \"last_position\": {\n    \"lat\": 48.85,\n"
            "    \"lon\": 2.35\n  }\n}");
}

// Saving the position a command has just saved (as the exit does) writes nothing: the file
// keeps its own text; a change is written as usual.
TEST(StateFile, AnUpdateThatChangesNothingIsNotWritten) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  // Written on one line on purpose: any rewrite would indent it, so unchanged text proves that no
  // write took place.
  const std::string compact = R"({"last_position": {"lat": 48.85, "lon": 2.35}})";
  write(file, compact);
  state_file::update(file, [](json& s) { s["last_position"] = json{{"lat", 48.85}, {"lon", 2.35}}; });
  EXPECT_EQ(read_file(file), compact);
  // One changed digit is enough for the whole file to be written again, now indented.
  state_file::update(file, [](json& s) { s["last_position"] = json{{"lat", 48.86}, {"lon", 2.35}}; });
  EXPECT_EQ(read_file(file), "{\n  \"last_position\": {\n    \"lat\": 48.86,\n    \"lon\": 2.35\n  }\n}");
}

TEST(StateFile, UnreadableCountsAsEmptyButANonObjectIsLeftAlone) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  // Broken text is treated as an empty object and replaced, but a valid array below makes the
  // update throw and stays byte for byte as it was.
  write(file, "{ broken");
  state_file::update(file, [](json& s) { s["k"] = 1; });
  EXPECT_EQ(read_file(file), "{\n  \"k\": 1\n}");
  write(file, "[1, 2]");
  EXPECT_THROW(state_file::update(file, [](json& s) { s["k"] = 1; }), std::exception);
  EXPECT_EQ(read_file(file), "[1, 2]");
}

TEST(StateFile, ConcurrentWritersNeverLoseEachOthersKey) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  std::thread a([&] {
    // Each thread touches only its own key. Without a lock around the read and the write, one
    // could put back an old value of the other's key, and a final 99 could be lost.
    for (int i = 0; i < 100; ++i) state_file::update(file, [&](json& s) { s["a"] = i; });
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) state_file::update(file, [&](json& s) { s["b"] = i; });
  });
  // Both threads must end before the file is read, and before `file`, which they hold by
  // reference, goes away.
  a.join();
  b.join();
  auto state = state_file::read(file);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["a"], 99);
  EXPECT_EQ((*state)["b"], 99);
}

// A data file that is a link is written through to its target when the target lies in
// the data folder (the link stays a link), and refused otherwise.
TEST(FileIo, AtomicWriteLeavesNoTemporaryFilesAndCanBeOwnerOnly) {
  tests::TempDir dir;
  auto file = dir / "secret.plist";
  write_file_atomically(file, "one", {.owner_only = true});
  // The second write replaces an existing file, so the mode and the count below cover replacement
  // as well as creation.
  write_file_atomically(file, "two", {.owner_only = true});
  EXPECT_EQ(read_file(file), "two");
#ifndef _WIN32  // no mode bits there: the user's own folders are private already
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // A temporary file left behind by either write would make this two or more.
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(write_file_atomically(dir / "missing" / "x", "y"), std::system_error);
}

TEST(ReadTextFile, DecodesLineEndsMarksAndTheCap) {
  tests::TempDir dir;
  fs::path file = dir / "t.txt";
  // The literal is split because a hex escape takes every hex digit that follows, and the `a`
  // would join it. The bytes hold a mark, all three kinds of line end, a whole euro sign, a euro
  // sign cut short, and a byte that is never valid in UTF-8.
  write_file_atomically(file, "\xEF\xBB\xBF" "a\r\nb\rc\n\xE2\x82\xAC\xE2\x82-\xFF");
  // The cut-off sequence becomes one replacement character, not one per byte, and the hyphen after
  // it survives.
  EXPECT_EQ(read_text_file(file, true), "a\nb\nc\n\u20AC\uFFFD-\uFFFD");
  EXPECT_EQ(read_text_file(file, false), "\uFEFF" "a\nb\nc\n\u20AC\uFFFD-\uFFFD");
  // The cap counts decoded characters: three letters, three line breaks and the euro sign make
  // seven, though they take more bytes. The dropped mark uses up none of it.
  EXPECT_EQ(read_text_file(file, true, 7), "a\nb\nc\n\u20AC");
  EXPECT_THROW(read_text_file(dir / "missing.txt", true), std::system_error);
}
