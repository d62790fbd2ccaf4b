#pragma once
// The native shell around the main window: the single-instance lock, the window on the
// page with the page's bridge, and the event loop. The GTK shell (platform/gtk) and the
// Windows one (platform/windows) implement it; tests of the start-up use a stand-in.
//
// Everything here runs on the main thread, in the order of the start-up:
// acquire_single_instance, load_component, screens, create_window, on_closing / on_shown,
// run, and show_message when the window failed. The Window that create_window returns is the one
// the rest of the program uses from other threads.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velorin/base/json.h"
#include "velorin/platform/window.h"

namespace velorin::platform {

// What the page's velorin.call(method, path, body) runs: the reply envelope. Called on
// the shell's bridge threads, several at once.
using BridgeCall =
    std::function<json(const std::string& method, const std::string& path, const std::optional<json>& body)>;

struct WindowSpec {
  std::string title;
  std::filesystem::path static_dir;   // the page and its files, served to the page only
  std::string page = "index.html";    // inside static_dir
  BridgeCall bridge;
  int width = 1500;
  int height = 940;
  bool maximized = false;
  int min_width = 1100;
  int min_height = 680;
  std::string background = "#020617";
  bool text_select = false;
  // Served as the Content-Security-Policy of every page file; none when empty.
  std::string content_policy;
};

struct LoopOptions {
  bool debug = false;                     // the web inspector
  bool private_mode = false;              // true: the page's storage is forgotten at exit
  std::filesystem::path storage_dir;      // the web view's own storage (local storage, cookies, cache)
  bool hardware_acceleration = true;      // false: the web view uses no GPU
};

// The window could not start, or its loop failed.
class WindowFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // True when this is the only instance. False when another one runs in this desktop
  // session: that one's window has been brought to the front, and this process should end.
  virtual bool acquire_single_instance() = 0;

  // Loads the native window component where it is loaded at run time (the webview library
  // on Windows): nothing when it is ready, otherwise what is missing, for the user.
  virtual std::optional<std::string> load_component() { return std::nullopt; }

  // The screens as the toolkit reports them, the primary one first; throws when they
  // cannot be read.
  virtual std::vector<ScreenSize> screens() = 0;

  // The main window on spec.page. It shows when run() starts the loop; scripts evaluated
  // before the page has loaded run once it has.
  virtual Window& create_window(WindowSpec spec) = 0;

  // Runs once when the window is about to close (the close goes ahead), on the main thread.
  virtual void on_closing(std::function<void()> handler) = 0;
  // Runs once when the window is first shown, on the main thread.
  virtual void on_shown(std::function<void()> handler) = 0;

  // Sets the window's icon from an image file; false when it cannot be loaded.
  virtual bool set_icon(const std::filesystem::path& file) = 0;

  // Shows the window and runs the event loop until the window has closed and no call of
  // the page is still running. Throws WindowFailure when the window cannot start or the
  // loop fails.
  virtual void run(const LoopOptions& options) = 0;

  // Tells the user something went wrong: on standard error, and in a message box when
  // there is a screen to show it on.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
};

}  // namespace velorin::platform
