#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fakes/fake_web/fake_web.h"
#include "support/temp_dir.h"
#include "velorin/base/config.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/file_io.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"

using namespace velorin;
namespace fs = std::filesystem;

namespace {
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file_atomically(p, text);
}

struct CaptureSink : log::Sink {
  std::vector<log::Record> records;
  void write(const log::Record& r) override { records.push_back(r); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `work` in `count` child processes at once; true when every child exited with 0.
bool in_processes(int count, const std::function<bool(int)>& work) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = false;
      try {
        ok = work(i);
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  bool all_ok = true;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
  }
  return all_ok;
}

std::string save_error_of(const std::function<void()>& write) {
  try {
    write();
  } catch (const FileWriteError& e) {
    return e.what();
  }
  return "saved";
}
}  // namespace

TEST(DataDir, CopiesTheFormerFolderOnceWithoutLogs) {
  tests::ScopedDataDir env;
  fs::path old = env.root().path() / "Quillmar";
  write(old / "favourites.json", "[1]");
  write(old / "logs" / "velorin.log", "old log");
  write(old / "nested" / "logs" / "x", "nested log");
  write(old / "nested" / "keep.txt", "keep");
  auto stamp = fs::last_write_time(old / "favourites.json") - std::chrono::hours(5);
  fs::last_write_time(old / "favourites.json", stamp);

  fs::path dir = paths::data_dir();
  EXPECT_EQ(dir, env.data_dir());
  EXPECT_EQ(read_file(dir / "favourites.json"), "[1]");
  EXPECT_EQ(fs::last_write_time(dir / "favourites.json"), stamp);
  EXPECT_TRUE(fs::exists(dir / "nested" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  EXPECT_FALSE(fs::exists(dir / "nested" / "logs"));
  EXPECT_TRUE(fs::exists(old / "logs" / "velorin.log"));

  write(old / "later.json", "{}");
  paths::data_dir();
  EXPECT_FALSE(fs::exists(dir / "later.json"));
  EXPECT_TRUE(fs::is_directory(paths::log_dir()));
  EXPECT_EQ(mode_of(dir), 0700u) << "the data folder is the user's alone";
}

TEST(DataDir, IsCreatedOwnerOnlyAndItsFilesAreWrittenOwnerOnly) {
  tests::ScopedDataDir env;
  fs::path dir = paths::data_dir();
  EXPECT_EQ(mode_of(dir), 0700u);
  state_file::set_key("last_position", json{{"lat", 1.5}, {"lon", 2.5}});
  app_settings::save(json{{"hardware_acceleration", false}});
  for (const char* name : {"state.json", "settings.json"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

TEST(DataDir, WithoutLocalAppDataUsesTheHomeFolder) {
  tests::ScopedDataDir env;
  tests::TempDir home;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", home.path().c_str(), 1);
  write(home / ".quillmar" / "settings.json", "{}");
  EXPECT_EQ(paths::data_dir(), home / ".velorin");
  EXPECT_TRUE(fs::exists(home / ".velorin" / "settings.json"));
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST(Config, MergesDeeplyAndReplacesNonObjects) {
  json base = json::parse(R"({"map": {"maptiler_key": "", "style": "x"}, "support_url": "s"})");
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
  json cfg = config::load({dir / "shipped.json", dir / "bom.json", dir / "array.json", dir / "missing.json", dir / "user.json"});
  log::remove_sink(sink);
  EXPECT_EQ(cfg["map"]["maptiler_key"], "user-key");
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
    EXPECT_EQ(cfg, config::defaults()) << c.text;
    ASSERT_EQ(problems.size(), 1u) << c.text;
    EXPECT_EQ(problems[0].file, dir / "config.json");
    EXPECT_EQ(problems[0].message, c.want);
  }
}

// A user's config.json that cannot be read may have sent every service to the user's own
// servers: no position goes to a built-in service until it is fixed or dismissed.
TEST(Config, AnUnreadableUserFilePausesWebServicesUntilFixedOrDismissed) {
  tests::ScopedDataDir env;
  fake_web::FakeWebServer fake;
  const std::string url = fake.base_url() + "/raw/x";
  auto request_error = [&] {
    try {
      http::get_json(url, "Velorin-Test/1", std::chrono::milliseconds(3000));
      return std::string("answered");
    } catch (const http::RequestError& e) {
      return std::string(e.what());
    }
  };
  write(paths::user_config(), "{\n \"services\": {\"nominatim\": \"http://127.0.0.1:1\"\n");
  config::Status status = config::reload();
  EXPECT_TRUE(status.services_paused());
  EXPECT_EQ(status.file, paths::user_config());
  EXPECT_EQ(status.problem.value_or("").rfind("config.json line 3, column 1: ", 0), 0u) << *status.problem;
  EXPECT_EQ(request_error(), "web services are paused while config.json cannot be read");
  EXPECT_EQ(fake.count(fake_web::Service::raw), 0u);

  // Fixed and read again: the user's values apply and the services are back.
  write(paths::user_config(), R"({"services": {"nominatim": "http://127.0.0.1:1"}})");
  status = config::reload();
  EXPECT_FALSE(status.problem);
  EXPECT_FALSE(status.services_paused());
  EXPECT_EQ(config::service_url("nominatim"), "http://127.0.0.1:1");
  EXPECT_EQ(request_error(), "answered");

  // Broken again, then dismissed: the built-in services for the rest of the run.
  write(paths::user_config(), "{ broken");
  EXPECT_TRUE(config::reload().services_paused());
  EXPECT_EQ(config::service_url("nominatim"), config::defaults()["services"]["nominatim"]);
  status = config::dismiss_problem();
  EXPECT_TRUE(status.problem);
  EXPECT_TRUE(status.dismissed);
  EXPECT_FALSE(status.services_paused());
  EXPECT_EQ(request_error(), "answered");
  EXPECT_EQ(fake.count(fake_web::Service::raw), 2u);
  config::set_config_for_testing(config::defaults());
}

TEST(Config, EveryOutsideServiceHasAnAddress) {
  json d = config::defaults();
  EXPECT_EQ(d.begin().key(), "map");
  for (const char* name : {"osrm", "fossgis_osrm", "valhalla", "brouter", "maptiler", "nominatim", "ip_primary",
                           "ip_secondary", "open_meteo", "product_web"}) {
    ASSERT_TRUE(d["services"].contains(name)) << name;
    EXPECT_EQ(d["services"][name].get<std::string>().rfind("https://", 0), 0u) << name;
  }
}

TEST(AppSettings, KnownKeysOnlyAndDefaultsForBadFiles) {
  tests::TempDir dir;
  auto file = dir / "settings.json";
  EXPECT_EQ(app_settings::load(file), json::parse(R"({"hardware_acceleration": true})"));
  for (const char* bad : {"[1]", "not json", "\"text\"", ""}) {
    write(file, bad);
    EXPECT_EQ(app_settings::load(file), app_settings::DEFAULTS()) << bad;
  }
  write(file, R"({"theme": "dark", "hardware_acceleration": false})");
  EXPECT_EQ(to_json_text(app_settings::load(file)), R"({"hardware_acceleration": false})");
  app_settings::save(file, json::object());
  EXPECT_EQ(read_file(file), "{\n \"hardware_acceleration\": false\n}");
  EXPECT_EQ(app_settings::save(file, json{{"hardware_acceleration", true}, {"other", 1}})["hardware_acceleration"], true);
  EXPECT_EQ(read_file(file), "{\n \"hardware_acceleration\": true\n}");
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

TEST(StateFile, UnreadableCountsAsEmptyButANonObjectIsLeftAlone) {
  tests::TempDir dir;
  auto file = dir / "state.json";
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
    for (int i = 0; i < 100; ++i) state_file::update(file, [&](json& s) { s["a"] = i; });
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) state_file::update(file, [&](json& s) { s["b"] = i; });
  });
  a.join();
  b.join();
  auto state = state_file::read(file);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["a"], 99);
  EXPECT_EQ((*state)["b"], 99);
}

TEST(StateFile, WritersInSeveralProcessesNeverLoseAChange) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  // Each change counts one up: a lost change shows as a smaller total.
  bool ok = in_processes(3, [&](int who) {
    for (int i = 0; i < 150; ++i) {
      state_file::update(file, [&](json& s) {
        s["count"] = s.value("count", 0) + 1;
        s["by_" + std::to_string(who)] = i;
      });
    }
    return true;
  });
  EXPECT_TRUE(ok);
  auto state = state_file::read(file);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["count"], 450);
  EXPECT_EQ((*state)["by_2"], 149);
}

TEST(FileIo, AWriteFailureNamesTheFileAndTheCause) {
  struct Case {
    int error;
    const char* want;
  } cases[] = {
      {ENOSPC, "Could not save favourites.json: the disk is full."},
      {EDQUOT, "Could not save favourites.json: the disk is full."},
      {EROFS, "Could not save favourites.json: the disk is read-only."},
      {EACCES, "Could not save favourites.json: permission denied."},
      {EIO, "Could not save favourites.json: the disk reported an error."},
      {ENAMETOOLONG, "Could not save favourites.json: file name too long."},
  };
  for (const Case& c : cases) {
    FileWriteError e("/data/Velorin/favourites.json", std::error_code(c.error, std::generic_category()));
    EXPECT_STREQ(e.what(), c.want);
    EXPECT_EQ(e.code().value(), c.error);
  }
  // A real failure: the lock of state.json cannot be opened.
  tests::TempDir dir;
  fs::create_directory(dir / "state.json.lock");
  EXPECT_EQ(save_error_of([&] { state_file::update(dir / "state.json", [](json& s) { s["k"] = 1; }); }),
            "Could not save state.json: is a directory.");
  fs::create_directory(dir / "settings.json");
  EXPECT_EQ(save_error_of([&] { app_settings::save(dir / "settings.json", json::object()); }),
            "Could not save settings.json: is a directory.");
}

// A data file that is a link is written through to its target when the target lies in
// the data folder (the link stays a link), and refused otherwise.
TEST(FileIo, LinksAreFollowedOnlyInsideTheDataFolder) {
  tests::TempDir outside;
  tests::TempDir dir;
  write(outside / "victim.txt", "keep");
  fs::create_directory(dir / "sub");
  write(dir / "sub" / "real.json", "{}");
  fs::create_symlink(dir / "sub" / "real.json", dir / "state.json");
  state_file::update(dir / "state.json", [](json& s) { s["k"] = 1; });
  EXPECT_TRUE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_file(dir / "sub" / "real.json"), "{\n  \"k\": 1\n}");
  EXPECT_EQ(mode_of(dir / "sub" / "real.json"), 0600u);

  for (const fs::path& target : {outside / "victim.txt", dir / "sub" / ".." / ".." / outside.path().filename() / "victim.txt"}) {
    fs::remove(dir / "settings.json");
    fs::create_symlink(target, dir / "settings.json");
    EXPECT_EQ(save_error_of([&] { app_settings::save(dir / "settings.json", json::object()); }),
              "Could not save settings.json: it is a link to a file outside the data folder.")
        << target;
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  }
}

TEST(FileIo, AtomicWriteLeavesNoTemporaryFilesAndCanBeOwnerOnly) {
  tests::TempDir dir;
  auto file = dir / "secret.plist";
  write_file_atomically(file, "one", {.owner_only = true});
  write_file_atomically(file, "two", {.owner_only = true});
  EXPECT_EQ(read_file(file), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(write_file_atomically(dir / "missing" / "x", "y"), std::system_error);
}

TEST(ReadTextFile, DecodesLineEndsMarksAndTheCap) {
  tests::TempDir dir;
  fs::path file = dir / "t.txt";
  write_file_atomically(file, "\xEF\xBB\xBF" "a\r\nb\rc\n\xE2\x82\xAC\xE2\x82-\xFF");
  EXPECT_EQ(read_text_file(file, true), "a\nb\nc\n\u20AC\uFFFD-\uFFFD");
  EXPECT_EQ(read_text_file(file, false), "\uFEFF" "a\nb\nc\n\u20AC\uFFFD-\uFFFD");
  EXPECT_EQ(read_text_file(file, true, 7), "a\nb\nc\n\u20AC");
  EXPECT_THROW(read_text_file(dir / "missing.txt", true), std::system_error);
}
