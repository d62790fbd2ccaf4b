/*
 * Runs the program's window from creation to clean-up around the webview library's event loop.
 * Control goes from run through create, which starts the page server, the web view and the bridge,
 * into the loop, and ends in finish, which also clears up after a create that threw. Other threads
 * hand scripts and dialogs to the loop and wait; scripts are held in after_load_ until the bridge
 * reports the page ready. WindowProcedure stands before the library's own procedure, so closing
 * the window reaches run_closing while the window still exists.
 */
#include "velorin/platform/windows/webview_window.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "velorin/base/logging.h"
#include "velorin/platform/clipboard.h"
#include "velorin/platform/system_probe.h"
#include "velorin/platform/windows/clipboard_reader.h"
#include "velorin/platform/windows/file_dialogs.h"
#include "velorin/platform/windows/secret_token.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {

namespace {

const log::Logger logger("velorin");

// The window property that leads our window procedure back to its WebviewWindow.
constexpr const wchar_t* WINDOW_PROPERTY = L"velorin.window";
// The file in the web view's storage folder that keeps the page server's port.
constexpr const char* PORT_FILE = "page-port";

// Puts the primary monitor first, whatever order the system lists them in. A monitor that cannot
// be read is skipped, and TRUE keeps the enumeration going.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* sizes = reinterpret_cast<std::vector<ScreenSize>*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
  // The edges are positions on the whole desktop: a second monitor from 1920 to 3840 is 1920 wide.
  ScreenSize size{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
  if (info.dwFlags & MONITORINFOF_PRIMARY) sizes->insert(sizes->begin(), size);
  else sizes->push_back(size);
  return TRUE;
}

void set_variable(const wchar_t* name, const std::wstring& value) { ::SetEnvironmentVariableW(name, value.c_str()); }

}  // namespace

std::vector<ScreenSize> monitor_sizes() {
  std::vector<ScreenSize> sizes;
  ::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&sizes));
  return sizes;
}

// Ours before the library's: the closing handler runs before the window goes.
struct WindowProcedure {
  // The system calls this without an object, so the window's property supplies it. The original
  // procedure is copied to a local because the handler takes itself off the window during
  // WM_DESTROY and must still pass that message on.
  static LRESULT CALLBACK handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = static_cast<WebviewWindow*>(::GetPropW(hwnd, WINDOW_PROPERTY));
    if (!self) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    auto original = reinterpret_cast<WNDPROC>(self->window_procedure_);
    if (message == WM_CLOSE) self->run_closing();
    if (message == WM_DESTROY) {
      // A window destroyed without a close (the program itself ending it) still runs the
      // closing handler once.
      self->run_closing();
      ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
      ::RemovePropW(hwnd, WINDOW_PROPERTY);
      // From here on the dialogs and set_icon find no window instead of a destroyed handle.
      self->window_ = nullptr;
    }
    return ::CallWindowProcW(original, hwnd, message, wparam, lparam);
  }
};

// The parameter has been moved from by the time api_ is set, so the table comes from library_.
// This relies on the members being declared in the order library_, api_, loop_.
WebviewWindow::WebviewWindow(WindowSpec spec, std::shared_ptr<const WebviewLibrary> library)
    : spec_(std::move(spec)), library_(std::move(library)), api_(library_->api), loop_(api_) {}

WebviewWindow::~WebviewWindow() { finish(); }

// ---- Window operations, from any thread ----

void WebviewWindow::evaluate_script(const std::string& script) {
  loop_.run_and_wait([this, script] { run_script(script); });
}

// Drops the script when there is no web view or closing has begun, queues it while the page loads,
// and otherwise evaluates it at once. No result of the script comes back.
void WebviewWindow::run_script(const std::string& script) {
  if (!webview_ || closing_done_) return;
  if (!loaded_) {
    after_load_.push_back(script);
    return;
  }
  api_.eval(webview_, script.c_str());
}

std::vector<std::string> WebviewWindow::open_file_dialog(const std::vector<FileFilter>& filters, bool allow_multiple) {
  // Shared with the task rather than kept on the stack: closing the loop lets a waiting caller go
  // on, and a dialog still open then must have somewhere valid to write. Without a window the list
  // stays empty.
  auto chosen = std::make_shared<std::vector<std::string>>();
  loop_.run_and_wait([this, chosen, filters, allow_multiple] {
    if (window_) *chosen = show_open_dialog(window_, filters, allow_multiple);
  });
  return *chosen;
}

std::optional<std::string> WebviewWindow::save_file_dialog(const std::string& suggested_name,
                                                           const std::vector<FileFilter>& filters) {
  // Shared for the same reason as in open_file_dialog; without a window it stays empty.
  auto chosen = std::make_shared<std::optional<std::string>>();
  loop_.run_and_wait([this, chosen, suggested_name, filters] {
    if (window_) *chosen = show_save_dialog(window_, suggested_name, filters);
  });
  return *chosen;
}

std::optional<std::string> WebviewWindow::choose_folder_dialog(const std::string& title) {
  auto chosen = std::make_shared<std::optional<std::string>>();
  loop_.run_and_wait([this, chosen, title] {
    if (window_) *chosen = show_folder_dialog(window_, title);
  });
  return *chosen;
}

std::vector<ScreenSize> WebviewWindow::screens() { return monitor_sizes(); }

// True when at least one of the two sizes was loaded and set; one that fails is logged and does
// not stop the other.
bool WebviewWindow::set_icon(const std::filesystem::path& file) {
  HWND window = static_cast<HWND>(window_);
  if (!window) return false;
  bool any = false;
  for (auto [size, kind] : {std::pair{32, ICON_BIG}, std::pair{16, ICON_SMALL}}) {
    HANDLE icon = ::LoadImageW(nullptr, file.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
    if (!icon) {
      logger.debug("Icon {} at {} pixels: {}", path_to_utf8(file), size, error_text(::GetLastError()));
      continue;
    }
    // WM_SETICON does not hand the icon over to the window, so the handle is kept here while the
    // window uses it.
    icons_.push_back(icon);
    ::SendMessageW(window, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
    any = true;
  }
  return any;
}

// ---- The loop, main thread ----

void WebviewWindow::create(const LoopOptions& options) {
  // WebView2 reads its own variables when the web view starts: the extra browser arguments
  // (the GPU off, when the user switched hardware acceleration off) and the storage folder.
  if (!options.hardware_acceleration) {
    set_variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--disable-gpu --disable-gpu-compositing");
  }
  std::filesystem::path storage = options.storage_dir;
  std::error_code ec;
  // Without a lasting folder, a randomly named one under the temporary directory is used. A
  // non-empty private_storage_ also marks the run as private: no port file is kept, and finish
  // deletes the folder.
  if (options.private_mode || storage.empty()) {
    private_storage_ = std::filesystem::temp_directory_path(ec) / ("velorin-webview-" + secret_token());
    storage = private_storage_;
  }
  std::filesystem::create_directories(storage, ec);
  set_variable(L"WEBVIEW2_USER_DATA_FOLDER", storage.native());

  std::optional<std::filesystem::path> port_file;
  // Browsers keep a page's storage by origin, and the port is part of the origin, so a lasting
  // profile needs the same port to find its data again.
  if (private_storage_.empty()) port_file = storage / PORT_FILE;
  try {
    server_ = std::make_unique<PageServer>(spec_.static_dir, spec_.content_policy, secret_token(), port_file);
  } catch (const std::exception& e) {
    throw WindowFailure(std::string("the page cannot be served: ") + e.what());
  }

  webview_ = api_.create(options.debug ? 1 : 0, nullptr);
  if (!webview_) {
    throw WindowFailure("the WebView2 web view could not be created (the Microsoft Edge WebView2 Runtime is "
                        "missing or failed to start)");
  }
  loop_.attach(webview_);
  window_ = api_.get_window(webview_);
  if (!window_) throw WindowFailure("the web view has no window");
  HWND window = static_cast<HWND>(window_);
  ::SetPropW(window, WINDOW_PROPERTY, this);
  // The property is set before the procedure is swapped: a message arriving without it would go to
  // DefWindowProcW and bypass the library.
  window_procedure_ = reinterpret_cast<void*>(
      ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProcedure::handle)));

  api_.set_title(webview_, spec_.title.c_str());
  place_window();

  WebviewBridge::Hooks hooks;
  hooks.loading = [this] { page_loading(); };
  hooks.ready = [this] { page_ready(); };
  hooks.open = [](const std::string& url) {
    if (!system_url_opener()->open(url)) logger.warning("Could not open {}", url);
  };
  // The bridge and its scripts must get the same token, since the bridge compares the two on each
  // call. It is drawn separately from the one given to the page server.
  std::string token = secret_token();
  bridge_ = std::make_unique<WebviewBridge>(api_, webview_, spec_.bridge, token, std::move(hooks));
  bridge_->install(bridge_scripts(token, server_->origin(), server_->prefix(), spec_.text_select, options.debug));

  // The page's clipboard scan reads the system's clipboard while the window is open.
  install_clipboard(std::make_shared<ClipboardReader>());
  clipboard_installed_ = true;
  // Comes last, because the binding and the scripts have to be in place before the first document
  // starts.
  api_.navigate(webview_, server_->url(spec_.page).c_str());
}

// Sets the sizes, then centres the window in the work area of its monitor, which leaves out the
// taskbar. If the frame or the monitor cannot be read, the window stays where it was created.
void WebviewWindow::place_window() {
  api_.set_size(webview_, spec_.min_width, spec_.min_height, WEBVIEW_HINT_MIN);
  api_.set_size(webview_, spec_.width, spec_.height, WEBVIEW_HINT_NONE);
  HWND window = static_cast<HWND>(window_);
  RECT frame{};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (::GetWindowRect(window, &frame) &&
      ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    // A frame 1280 wide in a work area of 1920 starts 320 from its left edge.
    int x = work.left + std::max(0L, ((work.right - work.left) - (frame.right - frame.left)) / 2);
    // A frame 1100 high in a work area of 1040 would start at -30; the limit of 0 keeps its title
    // bar on the screen.
    int y = work.top + std::max(0L, ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2);
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Done after the placing, so that restoring the window returns it to the centred position.
  if (spec_.maximized) ::ShowWindow(window, SW_MAXIMIZE);
}

void WebviewWindow::run(const LoopOptions& options, Handlers handlers) {
  // Stored before create, because a failure after the window exists destroys it, and that can
  // already call the closing handler.
  handlers_ = std::move(handlers);
  try {
    create(options);
  } catch (...) {
    // create may stop halfway; finish releases whichever parts exist before the error goes on to
    // the caller.
    finish();
    throw;
  }
  // The library shows the window as it creates it.
  if (handlers_.shown) {
    try {
      handlers_.shown();
    } catch (...) {
      logger.exception(std::current_exception(), "The shown handler failed");
    }
  }
  api_.run(webview_);
  finish();
}

// Scripts sent from now until the new document is ready wait again, as after a reload.
void WebviewWindow::page_loading() { loaded_ = false; }

void WebviewWindow::page_ready() {
  loaded_ = true;
  // Taken out of the member before the scripts run; the clear that follows is needed because a
  // moved-from vector may hold anything.
  auto waiting = std::move(after_load_);
  after_load_.clear();
  for (const auto& script : waiting) api_.eval(webview_, script.c_str());
}

void WebviewWindow::run_closing() {
  if (closing_done_) return;
  // Set before the handler runs, so that WM_DESTROY following WM_CLOSE, or arriving while the
  // handler is busy, does not call it again.
  closing_done_ = true;
  // From here on the page takes no more scripts and waiting threads go on.
  loop_.close();
  after_load_.clear();
  if (handlers_.closing) {
    try {
      handlers_.closing();
    } catch (...) {
      // An exception must not leave through the window procedure into the system's code that
      // called it.
      logger.exception(std::current_exception(), "The closing handler failed");
    }
  }
}

// Runs after the loop, after a failed create and again from the destructor, so each step has to
// bear being repeated: the members are tested or cleared, and loop_ may already have been closed
// by run_closing.
void WebviewWindow::finish() {
  loop_.close();
  // The page's calls still running answer through the instance: they end before it goes.
  if (bridge_) bridge_->stop();
  // Reads still running hold their reader; later ones find the empty clipboard.
  if (clipboard_installed_) install_clipboard(nullptr);
  clipboard_installed_ = false;
  if (webview_) {
    // Destroying the instance can still send WM_DESTROY, which runs the closing handler, so
    // webview_ is cleared only afterwards.
    api_.destroy(webview_);
    webview_ = nullptr;
  }
  window_ = nullptr;
  // Freed after the instance, whose binding holds the bridge's address.
  bridge_.reset();
  server_.reset();
  if (!private_storage_.empty()) {
    std::error_code ec;
    // The folder can go only once the web view has stopped using it; an error is ignored and may
    // leave files behind.
    std::filesystem::remove_all(private_storage_, ec);
    private_storage_.clear();
  }
}

}  // namespace velorin::platform::windows
