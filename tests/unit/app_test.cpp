/*
 * Checks how the program starts, from the pure helpers (window size, debug switch, command line,
 * failure text) to whole runs of app::main. For a whole run, StartUp::run_main builds an argument
 * vector and gives main a factory for a FakeShell, which answers from a Script and notes what it
 * was asked in Seen. Main owns the shell and destroys it, so Seen stays in the fixture and is read
 * after main returns. The log and the state file are read back from the fixture's data folder as
 * further evidence of what the run did.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_window.h"
#include "velorin/app/backend.h"
#include "velorin/api/bridge.h"
#include "velorin/app/app.h"
#include "velorin/base/config.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/logging.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>

using namespace velorin;
using app::CommandLine;
using app::WindowSize;
using platform::ScreenSize;

namespace {

// Sets an environment variable, or removes it when the value is null, and puts the earlier state
// back when it goes out of scope. The environment belongs to the whole process, so without this
// one test's setting would leak into the next.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old text is copied before set() runs, because the pointer from getenv may no longer be
    // valid once the variable changes. A variable that was not set leaves old_ empty, and the
    // destructor then removes the variable instead of setting it to empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes it there
#else
    // The last argument allows overwriting; with 0 a variable already present in the environment
    // would keep its value.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace

// Every row fits one rule: the width is the smaller of 1500 and the screen's width, the height the
// smaller of 940 and the screen's height less 40. So 1536x864 gives 1500x824. The window is left
// unmaximized only from 1700x1000 up: 1699x2160 and 3840x999 each miss one limit by one pixel and
// are maximized.
TEST(InitialWindowSize, FollowsTheFirstScreen) {
  struct Case {
    int width, height;
    WindowSize want;
  } cases[] = {
      {1920, 1080, {1500, 940, false}},
      {2560, 1440, {1500, 940, false}},
      {1700, 1000, {1500, 940, false}},
      {1536, 864, {1500, 824, true}},
      {1366, 768, {1366, 728, true}},
      {1699, 2160, {1500, 940, true}},
      {1699, 900, {1500, 860, true}},
      {3840, 999, {1500, 940, true}},
      {1280, 1024, {1280, 940, true}},
  };
  for (const auto& c : cases) {
    // The 800x600 second screen is a decoy: a size taken from it would be smaller than every row
    // expects.
    auto got = app::_initial_window_size([&] { return std::vector<ScreenSize>{{c.width, c.height}, {800, 600}}; });
    EXPECT_EQ(got, c.want) << c.width << "x" << c.height << " gave " << got.width << "x" << got.height << " "
                           << got.maximized;
  }
}

// A thrown error, an empty list and a screen of zero size all end in the same fallback. A zero
// size must not go through the usual arithmetic, which would give a window without any area.
TEST(InitialWindowSize, AScreenThatCannotBeReadGivesTheDefaultSizeMaximized) {
  const WindowSize fallback{1500, 940, true};
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  EXPECT_EQ(app::_initial_window_size([]() -> std::vector<ScreenSize> { throw std::runtime_error("no display"); }),
            fallback);
  EXPECT_EQ(app::_initial_window_size([] { return std::vector<ScreenSize>{}; }), fallback);
  EXPECT_EQ(app::_initial_window_size([] { return std::vector<ScreenSize>{{0, 0}}; }), fallback);
}

// Either variable is enough, and the text is compared without trimming or reading it as a boolean,
// so "1 " and "true" stay off. The row with an empty VELORIN_DEBUG shows that it does not hide a
// QUILLMAR_DEBUG of "1".
TEST(DebugMode, OnlyTheExactTextOneTurnsItOn) {
  struct Case {
    const char* velorin;
    const char* quillmar;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, true},   {nullptr, "1", true},  {"true", nullptr, false},
      {"0", nullptr, false},     {" 1", nullptr, false}, {"1 ", nullptr, false}, {"", "1", true},
      {"yes", "true", false},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each row, so a value in the developer's own
    // environment cannot change the outcome.
    ScopedEnv a("VELORIN_DEBUG", c.velorin);
    ScopedEnv b("QUILLMAR_DEBUG", c.quillmar);
    EXPECT_EQ(app::debug_mode(), c.want) << (c.velorin ? c.velorin : "(unset)") << " / "
                                         << (c.quillmar ? c.quillmar : "(unset)");
  }
}

// Repeating --automation is harmless, but mixing it with --help is a mistake. The word call
// selects its mode when it comes first, with its own arguments after it; behind --help it is
// refused.
TEST(CommandLine, ModesAndMistakes) {
  using Mode = CommandLine::Mode;
  struct Case {
    std::vector<std::string> args;
    Mode want;
  } cases[] = {
      {{}, Mode::Window},
      {{"--automation"}, Mode::Automation},
      {{"--help"}, Mode::Help},
      {{"-h"}, Mode::Help},
      {{"--version"}, Mode::Version},
      {{"--automation", "--automation"}, Mode::Automation},
      {{"--automation", "--help"}, Mode::Invalid},
      {{"--verbose"}, Mode::Invalid},
      {{"index.html"}, Mode::Invalid},
      {{"call", "GET", "/api/status"}, Mode::Call},
      {{"call", "-"}, Mode::Call},
      {{"--help", "call"}, Mode::Invalid},
  };
  for (const auto& c : cases) {
    auto line = app::parse_command_line(c.args);
    EXPECT_EQ(line.mode, c.want) << ::testing::PrintToString(c.args);
    // The error text is filled exactly when the mode is Invalid, so a caller can rely on either
    // one.
    EXPECT_EQ(line.error.empty(), c.want != Mode::Invalid) << ::testing::PrintToString(c.args);
  }
}

// Each system names its own web view and where to get it.
TEST(WindowFailureText, ThreeParagraphsWithTheDownloadAddressAndTheDetails) {
#ifdef _WIN32
  // The address is configured with a slash at the end and expected without it, so the test also
  // holds the text to dropping that slash.
  config::set_config_for_testing(
      config::merge(config::defaults(), json{{"services", {{"webview_runtime", "https://example.test/webview2/"}}}}));
  EXPECT_EQ(app::window_failure_text("the WebView2 runtime is not installed"),
            "Velorin needs the Microsoft Edge WebView2 Runtime.\n\n"
            "Install it from https://example.test/webview2 and start Velorin again.\n\n"
            "Details: the WebView2 runtime is not installed");
#else
  // As on Windows, the trailing slash of the configured address must not appear in the text. The
  // changed configuration stays in force after this test; StartUp::SetUp puts the defaults back
  // for the tests that use it.
  config::set_config_for_testing(config::merge(config::defaults(), json{{"services", {{"webkitgtk", "https://example.test/webkit/"}}}}));
  EXPECT_EQ(app::window_failure_text("cannot open the display :9"),
            "Velorin needs the WebKitGTK web view (WebKitGTK 4.1) and a graphical desktop.\n\n"
            "Install it from https://example.test/webkit and start Velorin again.\n\n"
            "Details: cannot open the display :9");
#endif
}

// ---- The start-up with a stand-in shell ----

namespace {

// What the stand-in shell saw; it outlives the shell, which main destroys.
struct Seen {
  // Requests in the order they came, which lets a test compare the whole sequence at once.
  std::vector<std::string> calls;
  bool automation = false;
  platform::WindowSpec spec;
  platform::LoopOptions loop;
  json bridge_reply;
  bool pushed = false;
  std::string message_title, message;
};

struct Script {
  bool another_instance = false;
  std::vector<ScreenSize> screens{{1366, 768}};
  std::string run_failure;  // non-empty: run() throws it after the closing handler
  std::optional<std::string> component_problem;  // load_component() answers it
};

// Holds its Script by value but Seen by reference, so Seen must outlive it. The handlers and the
// window specification are only stored when main hands them over; run() is what uses them.
class FakeShell : public platform::WindowShell {
 public:
  FakeShell(Script script, Seen& seen) : script_(std::move(script)), seen_(seen) {}

  bool acquire_single_instance() override {
    seen_.calls.push_back("acquire_single_instance");
    return !script_.another_instance;
  }
  std::optional<std::string> load_component() override {
    // Noted only when a problem is scripted, so the sequence of a normal run holds no
    // load_component entry whether or not main asks.
    if (script_.component_problem) seen_.calls.push_back("load_component");
    return script_.component_problem;
  }
  std::vector<ScreenSize> screens() override {
    seen_.calls.push_back("screens");
    return script_.screens;
  }
  platform::Window& create_window(platform::WindowSpec spec) override {
    seen_.calls.push_back("create_window");
    // The specification is kept whole because run() calls the bridge inside it, so create_window
    // has to come before run().
    seen_.spec = std::move(spec);
    // The window is a member, so the reference stays valid as long as the shell does.
    return window_;
  }
  void on_closing(std::function<void()> handler) override {
    seen_.calls.push_back("on_closing");
    closing_ = std::move(handler);
  }
  void on_shown(std::function<void()> handler) override {
    seen_.calls.push_back("on_shown");
    shown_ = std::move(handler);
  }
  bool set_icon(const std::filesystem::path& file) override {
    // Only the file name is noted, which keeps the expected sequence free of the folder the icon
    // lies in.
    seen_.calls.push_back("set_icon " + file.filename().string());
    return true;
  }
  // The loop: the window shows, the page calls the bridge and the backend pushes an event
  // into the window, and the user closes it.
  void run(const platform::LoopOptions& options) override {
    seen_.calls.push_back("run");
    seen_.loop = options;
    // Main sets the icon from this handler, which is why set_icon comes after run in the expected
    // sequence.
    if (shown_) shown_();
    // The method is in lower case on purpose: the route is registered as GET, so the reply also
    // depends on the bridge folding the case.
    seen_.bridge_reply = seen_.spec.bridge("get", "/t/app-echo", json{{"x", 1}});
    // The handler of this route pushes an event through the backend. The window's scripts are read
    // straight afterwards, so the push must have reached the window by the time the call returns.
    seen_.spec.bridge("POST", "/t/app-push", std::nullopt);
    for (const auto& script : window_.scripts()) {
      if (script.find("qmOnEvent(\"t-pushed\"") != std::string::npos) seen_.pushed = true;
    }
    // The closing handler runs before a scripted failure is thrown, so a failing run has gone
    // through its close as well.
    if (closing_) closing_();
    if (!script_.run_failure.empty()) throw platform::WindowFailure(script_.run_failure);
  }
  void show_message(const std::string& title, const std::string& text) override {
    seen_.calls.push_back("show_message");
    seen_.message_title = title;
    seen_.message = text;
  }

 private:
  Script script_;
  Seen& seen_;
  tests::TestWindow window_;
  std::function<void()> closing_, shown_;
};

// Gives each test a data folder and a Seen of its own and runs app::main against a FakeShell.
// GoogleTest builds a new fixture object for every test, so nothing noted by one run is visible to
// another.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering the same route again replaces the earlier handler, so repeating this before each
    // test does no harm.
    api::route("GET", "/t/app-echo", [](api::Api&, const json& body) { return json{{"echo", body}}; });
    api::route("POST", "/t/app-push", [](api::Api& api, const json&) {
      api::backend_of(api).push_event("t-pushed", json::object());
      return json();
    });
    // Undoes any configuration an earlier test left in force.
    config::set_config_for_testing(config::defaults());
  }

  // Runs main once with "velorin" as the program name in front of args, and returns its exit code.
  // Afterwards seen_ and log_text() tell what happened.
  int run_main(Script script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv_text{"velorin"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, so that vector must be complete before this
    // loop and must not grow afterwards: growing it would move the strings and leave the pointers
    // dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    app::Platform platform;
    // The script is captured by copy, while seen_ is reached through the fixture and so outlives
    // the shell made here.
    platform.make_shell = [this, script](bool automation) {
      seen_.automation = automation;
      return std::make_unique<FakeShell>(script, seen_);
    };
    int code = app::main(static_cast<int>(argv.size()), argv.data(), platform);
    log::setup_logging(data_.root().path(), false);  // lets go of the data folder's log
    return code;
  }

  // A log that does not exist reads as empty text.
  std::string log_text() { return read_file(data_.data_dir() / "logs" / "velorin.log").value_or(""); }

  tests::ScopedDataDir data_;
  Seen seen_;
};

// Counts the places where part occurs. The search moves on by one character after a hit, so
// overlapping places count too: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The start line is expected even though the run ends at the instance check, so logging must be
// set up for an instance that never gets a window.
TEST_F(StartUp, ASecondInstanceLogsItsStartAndEndsWithZeroWithoutAWindow) {
  Script script;
  script.another_instance = true;
  EXPECT_EQ(run_main(script), 0);
  EXPECT_EQ(seen_.calls, std::vector<std::string>{"acquire_single_instance"});
  std::string log = log_text();
  EXPECT_EQ(count(log, "[INFO] velorin: Velorin for PC 2.0.0 starting"), 1u) << log;
  EXPECT_EQ(count(log, "Velorin closed"), 0u) << log;
}

TEST_F(StartUp, OpensTheWindowOnThePageRunsTheLoopAndShutsDownOnClose) {
  ScopedEnv debug("VELORIN_DEBUG", "1");
  // Saved before the run so that main reads it. A run with default settings has acceleration on,
  // so the false that arrives in the loop options can only come from this file.
  app_settings::save(json{{"hardware_acceleration", false}});
  EXPECT_EQ(run_main({}), 0);

  EXPECT_FALSE(seen_.automation);
  // The shown window gets the icon the build rendered (this is a run from the build folder).
  EXPECT_EQ(seen_.calls, (std::vector<std::string>{"acquire_single_instance", "screens", "create_window",
                                                   "on_closing", "on_shown", "run", std::string("set_icon ") + paths::ICON_FILE}));
  const auto& spec = seen_.spec;
  EXPECT_EQ(spec.title, "Velorin");
  EXPECT_EQ(spec.static_dir, paths::static_dir());
  EXPECT_EQ(spec.page, "index.html");
  // The scripted screen is 1366x768: the width is below 1500 and stays, and the height is 768 - 40
  // = 728. Being under 1700x1000, the window is also maximized.
  EXPECT_EQ(spec.width, 1366);
  EXPECT_EQ(spec.height, 728);
  EXPECT_TRUE(spec.maximized);
  EXPECT_EQ(spec.min_width, 1100);
  EXPECT_EQ(spec.min_height, 680);
  EXPECT_EQ(spec.background, "#020617");
  EXPECT_FALSE(spec.text_select);

  EXPECT_TRUE(seen_.loop.debug);
  EXPECT_FALSE(seen_.loop.private_mode);
  EXPECT_FALSE(seen_.loop.hardware_acceleration);
  EXPECT_EQ(seen_.loop.storage_dir, data_.data_dir() / "webview");

  // The page's bridge reaches the command table; the backend pushes into this window.
  EXPECT_EQ(seen_.bridge_reply, json::parse(R"({"status": 200, "data": {"echo": {"x": 1}}})"));
  EXPECT_TRUE(seen_.pushed);

  // Closing ran the backend's shutdown, which saves the last position.
  auto state = state_file::read();
  // An assertion and not an expectation, because the next line reads through the optional and
  // needs it to hold a value.
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->contains("last_position")) << state->dump();

  std::string log = log_text();
  EXPECT_EQ(count(log, "[INFO] velorin: Velorin for PC 2.0.0 starting"), 1u) << log;
  EXPECT_EQ(count(log, "[INFO] velorin: Velorin closed"), 1u) << log;
}

TEST_F(StartUp, AutomationWithDefaultSettingsKeepsAccelerationAndLeavesDebugOff) {
  ScopedEnv a("VELORIN_DEBUG", "true");
  // Removed explicitly: a "1" in the developer's environment would turn debug on and fail the test
  // for no fault of the code.
  ScopedEnv b("QUILLMAR_DEBUG", nullptr);
  EXPECT_EQ(run_main({}, {"--automation"}), 0);
  EXPECT_TRUE(seen_.automation);
  EXPECT_FALSE(seen_.loop.debug);
  EXPECT_TRUE(seen_.loop.hardware_acceleration);
}

// A WindowFailure thrown from the loop must be caught by main, logged with its details, shown to
// the user and turned into exit code 1.
TEST_F(StartUp, AWindowThatFailsIsLoggedShownAndEndsWithOne) {
  Script script;
  script.run_failure = "cannot open the display :42";
  EXPECT_EQ(run_main(script), 1);

  EXPECT_EQ(seen_.calls.back(), "show_message");
  EXPECT_EQ(seen_.message_title, "Velorin");
  // The wording itself is pinned by the WindowFailureText test; here it only matters that the
  // failure's own text gets through to the message.
  EXPECT_EQ(seen_.message, app::window_failure_text("cannot open the display :42"));
  std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] velorin: Window failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot open the display :42"), std::string::npos) << log;
  // The closing handler did run, yet the line that marks a normal end must be absent.
  EXPECT_EQ(count(log, "Velorin closed"), 0u) << log;
}

// The component is checked after the single-instance question and before the screens are read or a
// window is made, so the message is the only thing the user sees.
TEST_F(StartUp, AMissingWindowComponentIsShownAndEndsWithOneBeforeAnythingElse) {
  Script script;
  script.component_problem = "The file C:\\Velorin\\libwebview.dll is missing.";
  EXPECT_EQ(run_main(script), 1);

  EXPECT_EQ(seen_.calls, (std::vector<std::string>{"acquire_single_instance", "load_component", "show_message"}));
  EXPECT_EQ(seen_.message_title, "Velorin");
  EXPECT_EQ(seen_.message,
            "Velorin cannot start because its window component is missing or damaged.\n\n"
            "Please reinstall Velorin.\n\n"
            "Details: The file C:\\Velorin\\libwebview.dll is missing.");
  EXPECT_NE(log_text().find("The window component cannot be loaded"), std::string::npos);
}

// These runs end before a shell is asked for anything: 0 for a request for information, 2 for a
// mistake. Each capture has to be collected before the next one on the same stream starts, since
// GoogleTest allows only one at a time.
TEST_F(StartUp, HelpVersionAndMistakesTouchNeitherTheLogNorTheWindow) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main({}, {"--version"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "velorin 2.0.0\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main({}, {"--help"}), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("--automation"), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main({}, {"--no-such-option"}), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown argument '--no-such-option'"), std::string::npos);
  EXPECT_TRUE(seen_.calls.empty());
  EXPECT_EQ(log_text(), "");
}

// Mode bits, links and processes are POSIX's: Windows keeps a profile's files to their
// owner by itself, and its links need a right an ordinary user lacks.
#ifndef _WIN32
namespace {

// Permission bits with setuid, setgid and sticky, without the file type. lstat looks at a link
// itself and not at its target. A failure gives 0, which matches none of the modes the tests
// expect.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file `age` old, with `text`.
void write_aged(const std::filesystem::path& p, std::chrono::seconds age, const std::string& text = "x") {
  write_file_atomically(p, text);
  // The time is set after the writing, which would otherwise make the file new again.
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace

// A data folder made before Velorin kept it to its owner is tightened at start, with its
// log; what a killed save left behind goes, and nothing else does.
TEST_F(StartUp, TheDataFolderIsMadeOwnerOnlyAndStaleTemporaryFilesGo) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  const fs::path dir = data_.data_dir();
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  ::chmod(dir.c_str(), 0755);
  ::chmod(logs.c_str(), 0755);
  // The current log and a rotated one: both must be tightened, not just the file the new run
  // writes to.
  for (const char* log : {"velorin.log", "velorin.log.1"}) {
    write_file_atomically(logs / log, "an older line\n");
    ::chmod((logs / log).c_str(), 0644);
  }
  // A process that has ended: its pid names no writer.
  pid_t gone = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process. The waitpid that follows reaps it; until then its pid would still count
  // as existing.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  tests::TempDir outside;
  write_file_atomically(outside / "theirs", "keep");
  // The link carries the name of a dead writer's temporary file. Both it and the file it leads to
  // must still be there after the run.
  fs::create_symlink(outside / "theirs", dir / (".favourites.json.tmp-" + dead + "-0-7"));
  // The first number in a name is the writer's pid. A dead writer's file goes at 120 seconds but
  // stays when just written; a living writer's file stays at 120 seconds but goes at 48 hours. The
  // exact limits lie in between and are not pinned here. Names without the leading dot or without
  // the numbers stay at any age tried.
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".favourites.json.tmp-" + dead + "-1-123", 120s, true},   // its writer is gone
      {".state.json.tmp-" + dead + "-2-5", 0s, false},            // just written
      {".settings.json.tmp-" + alive + "-3-8", 120s, false},      // its writer still runs
      {".settings.json.tmp-" + alive + "-4-9", 48h, true},        // too old to be anyone's
      {"favourites.json.tmp-" + dead + "-5-1", 48h, false},       // not our name
      {".favourites.json.tmp", 48h, false},
      {"notes.txt", 48h, false},
  };
  for (const Case& c : cases) write_aged(dir / c.name, c.age);

  Script script;
  script.another_instance = true;  // starts, logs, and ends
  EXPECT_EQ(run_main(script), 0);

  // Both folders began at 0755 and both logs at 0644, so these modes can only come from the run.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  for (const char* log : {"velorin.log", "velorin.log.1"}) EXPECT_EQ(mode_of(logs / log), 0600u) << log;
  EXPECT_NE(log_text().find("starting"), std::string::npos);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir / (".favourites.json.tmp-" + dead + "-0-7"))) << "a link is never removed";
  EXPECT_EQ(read_file(outside / "theirs"), "keep");
}

// The log is kept as the data files are: through a link only when it leads inside the
// data folder; a fresh log folder and log are the owner's alone.
TEST_F(StartUp, TheLogFollowsALinkOnlyInsideTheDataFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = data_.data_dir();
  const fs::path logs = dir / "logs";
  tests::TempDir outside;
  // Each case plants its own links and files, then names the file that should receive the log. An
  // empty path means that the log must be refused.
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::path written;  // where the log lands; empty: nowhere
  } cases[] = {
      {"the log linked outside", [&] {
         fs::create_directories(logs);
         write_file_atomically(outside / "victim.log", "keep\n");
         fs::create_symlink(outside / "victim.log", logs / "velorin.log");
       }, {}},
      {"the log folder linked outside", [&] { fs::create_directory_symlink(outside.path(), logs); }, {}},
      {"the log linked inside", [&] {
         fs::create_directories(logs);
         fs::create_directories(dir / "kept");
         // A relative link is resolved from the folder it lies in, so from logs this leads to
         // kept/mine.log in the data folder. That file does not exist yet, so the log must also be
         // created through the link.
         fs::create_symlink("../kept/mine.log", logs / "velorin.log");
       }, dir / "kept" / "mine.log"},
      {"nothing planted", [] {}, logs / "velorin.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself without following it, so clearing a logs folder that was
    // linked outside leaves the outside folder alone.
    fs::remove_all(logs);
    fs::remove_all(dir / "kept");
    c.plant();
    Script script;
    script.another_instance = true;
    ::testing::internal::CaptureStderr();
    // A log that cannot be written does not stop the program: the exit code stays 0 and the reason
    // goes to standard error.
    EXPECT_EQ(run_main(script), 0);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(outside / "victim.log").value_or("keep\n"), "keep\n");
    // This is where the log would land if the linked folder were followed.
    EXPECT_FALSE(fs::exists(outside / "velorin.log"));
    if (c.written.empty()) {
      EXPECT_NE(said.find("Velorin cannot write its log: Could not save velorin.log: it is a link to a file outside "
                          "the data folder."),
                std::string::npos)
          << said;
    } else {
      EXPECT_NE(read_file(c.written).value_or("").find("starting"), std::string::npos);
      EXPECT_EQ(mode_of(c.written), 0600u);
      EXPECT_EQ(mode_of(logs), 0700u);
    }
  }
}
#endif
