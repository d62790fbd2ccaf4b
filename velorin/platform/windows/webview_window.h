#pragma once
// The main window on the webview library: a WebView2 window on the page that a loopback
// page server serves, with the page's bridge bound into it.
//
// The Window operations may be called from any thread; they are carried out on the loop
// (main) thread and return once done, or at once after the window has closed. The rest
// runs on the main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/platform/window.h"
#include "velorin/platform/window_shell.h"
#include "velorin/platform/windows/loop_thread.h"
#include "velorin/platform/windows/page_server.h"
#include "velorin/platform/windows/webview_api.h"
#include "velorin/platform/windows/webview_bridge.h"

namespace velorin::platform::windows {

// The screens, the primary one first, in the process's pixels.
std::vector<ScreenSize> monitor_sizes();

class WebviewWindow final : public Window {
 public:
  struct Handlers {
    std::function<void()> closing;  // once, before the window goes
    std::function<void()> shown;    // once, when first shown
  };

  WebviewWindow(WindowSpec spec, std::shared_ptr<const WebviewLibrary> library);
  ~WebviewWindow() override;
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  // Window, from any thread. A script evaluated before the page has loaded is kept and
  // run once it has.
  void evaluate_script(const std::string& script) override;
  std::vector<std::string> open_file_dialog(const std::vector<FileFilter>& filters, bool allow_multiple) override;
  std::optional<std::string> save_file_dialog(const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) override;
  std::optional<std::string> choose_folder_dialog(const std::string& title) override;
  std::vector<ScreenSize> screens() override;

  // Main thread: starts the page server, creates the web view and its window on the page,
  // and runs the loop until the window has closed and the page's calls have ended. Throws
  // WindowFailure when the web view cannot start.
  void run(const LoopOptions& options, Handlers handlers);

  // The window's HWND while it exists. Main thread.
  void* handle() const { return window_; }

  // Any thread, once the window exists; false when the icon file cannot be loaded.
  bool set_icon(const std::filesystem::path& file);

 private:
  friend struct WindowProcedure;

  void create(const LoopOptions& options);
  void place_window();
  void run_script(const std::string& script);  // loop thread
  void page_loading();                           // loop thread
  void page_ready();                             // loop thread
  void run_closing();                            // loop thread
  void finish();

  WindowSpec spec_;
  std::shared_ptr<const WebviewLibrary> library_;
  const WebviewApi& api_;
  LoopThread loop_;
  Handlers handlers_;

  std::unique_ptr<PageServer> server_;
  webview_t webview_ = nullptr;
  void* window_ = nullptr;          // the HWND, while it exists
  void* window_procedure_ = nullptr; // the library's own, which ours hands on to
  std::unique_ptr<WebviewBridge> bridge_;
  std::vector<void*> icons_;        // kept until the process ends, as the window uses them
  std::filesystem::path private_storage_;

  bool loaded_ = false;
  bool closing_done_ = false;
  bool clipboard_installed_ = false;
  std::vector<std::string> after_load_;
};

}  // namespace velorin::platform::windows
