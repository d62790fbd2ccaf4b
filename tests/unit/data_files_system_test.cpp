// Data files as the operating system sees them: modes, links, several processes at once,
// write failures, and web services paused by a broken config.json.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>

#include "fakes/fake_web/fake_web.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/api/bridge.h"
#include "velorin/api/commands.h"
#include "velorin/base/config.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/file_io.h"
#include "velorin/base/file_lock.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"
#include "velorin/core/places/favourites.h"

using namespace velorin;
namespace fs = std::filesystem;

namespace {
// Creates missing parent folders first, because the atomic write does not.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file_atomically(p, text);
}

// Uses lstat so that a link reports its own mode, not its target's. A missing file gives 0, which
// matches no expected mode, and the wide mask lets a stray set-user-id or sticky bit fail the
// comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `work` in `count` child processes at once; true when every child exited with 0.
bool in_processes(int count, const std::function<bool(int)>& work) {
  // A failed expectation inside a child would not reach the parent's test result, so success
  // travels back only as the exit status.
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = false;
      // No exception may leave the child: it would unwind into the test runner and carry on with
      // the remaining tests in a second process. `_exit` also skips the exit handlers and buffered
      // output inherited from the parent.
      try {
        ok = work(i);
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  bool all_ok = true;
  // Goes on waiting after a failure, so no child is still writing when the test removes its
  // folder. A child ended by a signal counts as failed.
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
  }
  return all_ok;
}

// Returns "saved" when nothing is thrown, so a write that wrongly succeeds shows up in the same
// comparison. Exceptions of other types pass through and fail the test.
std::string save_error_of(const std::function<void()>& write) {
  try {
    write();
  } catch (const FileWriteError& e) {
    return e.what();
  }
  return "saved";
}

// Another process holding a data file's lock, as another Velorin in the middle of a save
// would: it takes the lock, says so, and lets go after `hold` or when it is ended.
class LockHolder {
 public:
  LockHolder(const fs::path& data_file, std::chrono::milliseconds hold) {
    // The pipe is the handshake: the child sends one byte once it has the lock, and the parent's
    // constructor waits for it, so a test never races the lock.
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The lock is taken on a file beside the data file, named with ".lock" added.
      int fd = ::open((data_file.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "l", 1);
      ::usleep(static_cast<useconds_t>(hold.count() * 1000));
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // With the parent's write end closed, a child that exits without the lock gives end of file
    // here, hence false rather than a hang.
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    // Must stay ahead of the kill: a process id of -1 there would signal every process the user
    // may signal. After the kill the kernel drops the lock with the child's descriptor, and the
    // wait reaps the child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};
}  // namespace

TEST(DataDir, IsCreatedOwnerOnlyAndItsFilesAreWrittenOwnerOnly) {
  tests::ScopedDataDir env;
  fs::path dir = paths::data_dir();
  EXPECT_EQ(mode_of(dir), 0700u);
  // No path is given here or in the next call, so both files land in the redirected data folder.
  state_file::set_key("last_position", json{{"lat", 1.5}, {"lon", 2.5}});
  app_settings::save(json{{"hardware_acceleration", false}});
  for (const char* name : {"state.json", "settings.json"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

TEST(Config, AnUnreadableUserFilePausesWebServicesUntilFixedOrDismissed) {
  tests::ScopedDataDir env;
  fake_web::FakeWebServer fake;
  const std::string url = fake.base_url() + "/raw/x";
  // Gives "answered" or the error's text, so paused and working services can be told apart by one
  // string.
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
  // Nothing reached the server: the pause stops a request before it is sent.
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
  // The user's address from the last good read is not kept; a broken file falls back to the
  // built-in one, which is what the pause holds back.
  EXPECT_EQ(config::service_url("nominatim"), config::defaults()["services"]["nominatim"]);
  // Dismissing lifts the pause but keeps the problem on record.
  status = config::dismiss_problem();
  EXPECT_TRUE(status.problem);
  EXPECT_TRUE(status.dismissed);
  EXPECT_FALSE(status.services_paused());
  EXPECT_EQ(request_error(), "answered");
  // One request after the fix and one after the dismissal; the paused one never counted.
  EXPECT_EQ(fake.count(fake_web::Service::raw), 2u);
  // The configuration is shared by the whole process, so the defaults are put back for later
  // tests.
  config::set_config_for_testing(config::defaults());
}

TEST(StateFile, WritersInSeveralProcessesNeverLoseAChange) {
  tests::TempDir dir;
  auto file = dir / "state.json";
  // Each change counts one up: a lost change shows as a smaller total.
  bool ok = in_processes(3, [&](int who) {
    for (int i = 0; i < 150; ++i) {
      // Reading, changing and writing must happen under one lock. If two processes both read 7,
      // both would write 8 and the total would fall short of 3 * 150 = 450.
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
  // A full disk and a used-up quota share one text. The last row has no wording of its own and
  // shows the system's message with a small first letter. The folder is left out of the message,
  // and the original code stays available.
  for (const Case& c : cases) {
    FileWriteError e("/data/Velorin/favourites.json", std::error_code(c.error, std::generic_category()));
    EXPECT_STREQ(e.what(), c.want);
    EXPECT_EQ(e.code().value(), c.error);
  }
  // A real failure: the lock of state.json cannot be opened.
  tests::TempDir dir;
  // A directory cannot be opened for writing even by root, so this fails where permission bits
  // might not. The message still names the data file, not its lock.
  fs::create_directory(dir / "state.json.lock");
  EXPECT_EQ(save_error_of([&] { state_file::update(dir / "state.json", [](json& s) { s["k"] = 1; }); }),
            "Could not save state.json: is a directory.");
  fs::create_directory(dir / "settings.json");
  EXPECT_EQ(save_error_of([&] { app_settings::save(dir / "settings.json", json::object()); }),
            "Could not save settings.json: is a directory.");
}

// A writer waits a bounded time for another process's lock, then says so; the file keeps
// what the other writer left.
TEST(FileLock, AWriterGivesUpOnALockHeldTooLongAndNamesItsFile) {
  using namespace std::chrono_literals;
  tests::TempDir dir;
  // The three times work together: the writer waits 300 ms, the other process holds on for 3 s,
  // and the check allows 2 s. Finishing below 2 s therefore means the writer gave up rather than
  // got the lock.
  FileLock::set_wait_for_testing(300ms);
  favourites::FavouritesStore favourites(dir.path());
  struct Case {
    const char* file;
    std::function<void()> write;
  } cases[] = {
      {"favourites.json", [&] { favourites.add(json{{"lat", 1.5}, {"lon", 2.5}}); }},
      {"state.json", [&] { state_file::update(dir / "state.json", [](json& s) { s["k"] = 2; }); }},
      {"settings.json", [&] { app_settings::save(dir / "settings.json", json{{"hardware_acceleration", false}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Put in place before the lock is taken, and compared afterwards to show that the refused save
    // left it alone.
    write(dir / c.file, "{\"kept\": true}");
    LockHolder other(dir / c.file, 3s);  // longer than the wait, but not for ever
    ASSERT_TRUE(other.locked());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(save_error_of(c.write),
              std::string("Velorin could not save ") + c.file + ": another Velorin is writing it. Try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(read_file(dir / c.file), "{\"kept\": true}");
  }

  // The command replies that trying again helps.
  tests::ScopedDataDir env;
  api::register_all_commands();
  // `data_dir()` creates the folder before the child is started, so the child can create its lock
  // file there.
  LockHolder other(paths::data_dir() / "favourites.json", 3s);
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(to_json_text(api::Api(nullptr).call("POST", "/api/favourites/add", json{{"lat", 1.5}, {"lon", 2.5}})),
            R"({"status": 503, "data": {"detail": "Velorin could not save favourites.json: another Velorin is writing it. )"
            R"(Try again."}})");
  // The wait applies to the whole process, so the normal one is restored.
  FileLock::set_wait_for_testing(FileLock::WAIT);
}

TEST(FileIo, LinksAreFollowedOnlyInsideTheDataFolder) {
  tests::TempDir outside;
  tests::TempDir dir;
  write(outside / "victim.txt", "keep");
  fs::create_directory(dir / "sub");
  write(dir / "sub" / "real.json", "{}");
  fs::create_symlink(dir / "sub" / "real.json", dir / "state.json");
  state_file::update(dir / "state.json", [](json& s) { s["k"] = 1; });
  // The link survives and its target receives both the new text and the owner-only mode.
  EXPECT_TRUE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_file(dir / "sub" / "real.json"), "{\n  \"k\": 1\n}");
  EXPECT_EQ(mode_of(dir / "sub" / "real.json"), 0600u);

  // The second target is spelled as a path beginning with the data folder but climbs out through
  // "..", so comparing path text alone would accept it. It relies on both temporary folders having
  // the same parent.
  for (const fs::path& target : {outside / "victim.txt", dir / "sub" / ".." / ".." / outside.path().filename() / "victim.txt"}) {
    // Removes the link, not its target, and does nothing on the first pass. Creating a link over
    // an existing one would fail.
    fs::remove(dir / "settings.json");
    fs::create_symlink(target, dir / "settings.json");
    EXPECT_EQ(save_error_of([&] { app_settings::save(dir / "settings.json", json::object()); }),
              "Could not save settings.json: it is a link to a file outside the data folder.")
        << target;
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  }
}

