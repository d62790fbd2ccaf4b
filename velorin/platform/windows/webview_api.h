#pragma once
// The webview library's C API (libwebview.dll, 0.12), declared here from its public
// documentation and bound at run time, so Velorin starts, and can say what is missing,
// on a machine where the library or what it needs (the Visual C++ runtime) is absent.
// The window code reaches the library only through a WebviewApi table, which tests
// replace with their own functions.
#include <filesystem>
#include <memory>
#include <string>

namespace velorin::platform::windows {

// The library's instance handle (webview_t).
using webview_t = void*;
// webview_error_t: 0 for success, negative for the library's errors.
using webview_error_t = int;

// webview_version_info_t.
struct WebviewVersionInfo {
  struct {
    unsigned int major;
    unsigned int minor;
    unsigned int patch;
  } version;
  char version_number[32];
  char pre_release[48];
  char build_metadata[48];
};

// webview_hint_t.
enum WebviewHint : int { WEBVIEW_HINT_NONE = 0, WEBVIEW_HINT_MIN = 1, WEBVIEW_HINT_MAX = 2, WEBVIEW_HINT_FIXED = 3 };

// The library calls back with these. A bound function gets the call's id, its arguments as
// the JSON text of an array, and the argument given to webview_bind.
using WebviewDispatchFn = void (*)(webview_t w, void* arg);
using WebviewBindFn = void (*)(const char* id, const char* req, void* arg);

struct WebviewApi {
  // NULL when the window or the WebView2 runtime cannot be created.
  webview_t (*create)(int debug, void* window) = nullptr;
  webview_error_t (*destroy)(webview_t w) = nullptr;
  // Runs the event loop on the calling thread until the window closes or terminate.
  webview_error_t (*run)(webview_t w) = nullptr;
  // Any thread.
  webview_error_t (*terminate)(webview_t w) = nullptr;
  // Queues fn on the event loop's thread. Any thread.
  webview_error_t (*dispatch)(webview_t w, WebviewDispatchFn fn, void* arg) = nullptr;
  // The top-level window (an HWND).
  void* (*get_window)(webview_t w) = nullptr;
  webview_error_t (*set_title)(webview_t w, const char* title) = nullptr;
  webview_error_t (*set_size)(webview_t w, int width, int height, int hints) = nullptr;
  webview_error_t (*navigate)(webview_t w, const char* url) = nullptr;
  // A script run at the start of every document, before the page's own.
  webview_error_t (*init)(webview_t w, const char* js) = nullptr;
  webview_error_t (*eval)(webview_t w, const char* js) = nullptr;
  webview_error_t (*bind)(webview_t w, const char* name, WebviewBindFn fn, void* arg) = nullptr;
  // Answers a bound call: status 0 resolves the page's promise with the JSON value `result`,
  // anything else rejects it. Queued on the loop's thread by the library: any thread.
  webview_error_t (*return_result)(webview_t w, const char* id, int status, const char* result) = nullptr;
  const WebviewVersionInfo* (*version)() = nullptr;
};

// The library's file name, looked for beside the program.
inline constexpr const wchar_t* WEBVIEW_LIBRARY = L"libwebview.dll";

// The loaded library. It stays loaded for the life of the process.
struct WebviewLibrary {
  WebviewApi api;
  std::string version;  // e.g. "0.12.0"
};

// Loads the library at `file` with every function of the table, or gives why not:
// `problem` tells the user what is missing (the file, the Visual C++ runtime it needs, or a
// function of a library that is not the right one).
struct WebviewLoad {
  std::shared_ptr<const WebviewLibrary> library;
  std::string problem;
};
WebviewLoad load_webview_library(const std::filesystem::path& file);

}  // namespace velorin::platform::windows
