#pragma once
// The process's start-up and its one window: logging, the single instance, the command
// bridge and the Backend, the window on the page with the bridge, the event loop until the
// window closes, and the ways start-up can fail.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/platform/window.h"
#include "velorin/platform/window_shell.h"

namespace velorin::app {

inline constexpr const char* APP_TITLE = "Velorin";
// The desktop-session identity: a second start with the same id finds the running one.
inline constexpr const char* APPLICATION_ID = "app.velorin.Velorin";
inline constexpr int DEFAULT_WIDTH = 1500;
inline constexpr int DEFAULT_HEIGHT = 940;
inline constexpr int MIN_WIDTH = 1100;
inline constexpr int MIN_HEIGHT = 680;
inline constexpr const char* BACKGROUND = "#020617";
inline constexpr const char* WEBVIEW_FOLDER = "webview";  // in the data folder

struct WindowSize {
  int width = DEFAULT_WIDTH;
  int height = DEFAULT_HEIGHT;
  bool maximized = false;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// From the first screen: below 1700 wide or 1000 high, maximized with a restored size of
// at most 1500 x (height - 40); otherwise 1500 x 940, not maximized. When the screens
// cannot be read (a failure, none, or a size that is not positive), 1500 x 940 maximized.
WindowSize _initial_window_size(const std::function<std::vector<platform::ScreenSize>()>& screens);

// Debug mode: VELORIN_DEBUG or QUILLMAR_DEBUG is exactly "1".
bool debug_mode();

// The command line, parsed in one place.
struct CommandLine {
  enum class Mode { Window, Automation, Help, Version, Call, Invalid };
  Mode mode = Mode::Window;
  std::string error;                   // for Invalid: what was wrong
  std::vector<std::string> call_args;  // for Call: the arguments after "call"
};
CommandLine parse_command_line(const std::vector<std::string>& args);  // args without the program name
std::string usage();

// The three paragraphs shown when the window cannot start or its loop fails.
std::string window_failure_text(const std::string& details);

// The three paragraphs shown when the window component itself cannot be loaded.
std::string component_missing_text(const std::string& details);

// What the platform gives the start-up: its window shell.
struct Platform {
  std::function<std::unique_ptr<platform::WindowShell>(bool automation)> make_shell;
};

// The whole run of the program; the result is the process's exit code: 0 after a normal
// close or when another instance runs, 1 when the window cannot start or fails.
int main(int argc, char** argv, const Platform& platform);

}  // namespace velorin::app
