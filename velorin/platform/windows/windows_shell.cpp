/*
 * Drives the program's one window from start to close, joining the instance check, the webview
 * library, the window and the console. The library is loaded at the latest when the window is
 * created, and both are kept in the shell for later calls. The window must be created before run,
 * which blocks in its loop. While it runs, an atomic window handle lets console events reach the
 * window from outside the main thread.
 */
#include "velorin/platform/windows/windows_shell.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/platform/windows/single_instance.h"
#include "velorin/platform/windows/webview_api.h"
#include "velorin/platform/windows/webview_window.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

const log::Logger logger("velorin");

// The window a console's Ctrl+C or close closes, as the user would.
std::atomic<HWND> console_target{nullptr};

// Windows calls this on a separate thread, so it only posts WM_CLOSE and leaves the closing to the
// window's own thread. With no window to close, FALSE passes the event on to the next handler, by
// default the one that ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  HWND window = console_target.load();
  if (!window) return FALSE;
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

class WindowsShell final : public WindowShell {
 public:
  explicit WindowsShell(ShellIdentity identity) : identity_(std::move(identity)) {}

  bool acquire_single_instance() override {
    if (!identity_.automation &&
        !windows::acquire_single_instance(SINGLE_INSTANCE_MUTEX, identity_.window_title)) {
      return false;
    }
    // Its own taskbar entry and icon grouping; without it the window still works.
    if (!set_app_identity(APP_USER_MODEL_ID)) logger.debug("The taskbar identity could not be set");
    return true;
  }

  std::optional<std::string> load_component() override {
    // A failed load leaves library_ empty, so a later call tries again; after a success it returns
    // here.
    if (library_) return std::nullopt;
    std::filesystem::path file =
        identity_.library_file.empty() ? paths::executable_dir() / WEBVIEW_LIBRARY : identity_.library_file;
    WebviewLoad load = load_webview_library(file);
    if (!load.library) return load.problem;
    library_ = std::move(load.library);
    logger.info("Window component: webview {}", library_->version);
    return std::nullopt;
  }

  std::vector<ScreenSize> screens() override { return monitor_sizes(); }

  Window& create_window(WindowSpec spec) override {
    if (auto problem = load_component()) throw WindowFailure(*problem);
    window_ = std::make_unique<WebviewWindow>(std::move(spec), library_);
    return *window_;
  }

  void on_closing(std::function<void()> handler) override { closing_ = std::move(handler); }
  void on_shown(std::function<void()> handler) override { shown_ = std::move(handler); }

  bool set_icon(const std::filesystem::path& file) override { return window_ && window_->set_icon(file); }

  void run(const LoopOptions& options) override {
    if (!window_) throw WindowFailure("no window was created");
    WebviewWindow::Handlers handlers;
    handlers.closing = closing_;
    // The handle is taken here because the window does not exist until run has created it. shown_
    // is read when the window appears, while closing_ was copied above, so a closing handler set
    // later does not reach this run.
    handlers.shown = [this] {
      console_target = static_cast<HWND>(window_->handle());
      if (shown_) shown_();
    };
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    try {
      window_->run(options, std::move(handlers));
    } catch (...) {
      // Cleared before the handler is removed, so an event arriving in between finds no window and
      // is passed on.
      console_target = nullptr;
      ::SetConsoleCtrlHandler(on_console_event, FALSE);
      throw;
    }
    console_target = nullptr;
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
  }

  void show_message(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    // A message box would wait for a click, so under automation the text goes to stderr alone.
    if (identity_.automation) return;
    ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONINFORMATION);
  }

 private:
  ShellIdentity identity_;
  std::shared_ptr<const WebviewLibrary> library_;
  std::unique_ptr<WebviewWindow> window_;
  std::function<void()> closing_;
  std::function<void()> shown_;
};

}  // namespace

std::unique_ptr<WindowShell> make_shell(const ShellIdentity& identity) {
  return std::make_unique<WindowsShell>(identity);
}

}  // namespace velorin::platform::windows
