/*
 * Loads the webview library at run time and turns each reason it cannot be used into a sentence
 * for the user. load_webview_library checks the file, loads it, fills the function table and reads
 * the version. A failed step returns a null library with the problem's text; success returns the
 * library with an empty text.
 */
#include "velorin/platform/windows/webview_api.h"

#include <windows.h>

#include <cstring>
#include <system_error>

#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

// Fills one slot of the table. A function that is not found leaves its slot null and adds its name
// to `missing`, so that the caller can go on and report them together, as in "webview_eval,
// webview_bind".
template <typename Fn>
bool bind_function(HMODULE module, const char* name, Fn& slot, std::string& missing) {
  FARPROC address = ::GetProcAddress(module, name);
  if (!address) {
    if (!missing.empty()) missing.append(", ");
    missing.append(name);
    return false;
  }
  // Only the name was looked up: the slot's declared type must match the exported function, or
  // calls through it are undefined.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

// True when the Visual C++ runtime that the library is built against can be loaded.
bool visual_cpp_runtime_present() {
  // Each library is loaded just to see whether that works and let go at once.
  for (const wchar_t* name : {L"vcruntime140.dll", L"msvcp140.dll"}) {
    HMODULE module =
        ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!module) return false;
    ::FreeLibrary(module);
  }
  return true;
}

}  // namespace

WebviewLoad load_webview_library(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return {nullptr, "The file " + path_to_utf8(file) + " is missing."};
  }
  // Its own folder and the system's folders only: a DLL of the same name in the working
  // folder or on PATH is never picked up.
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    // Read before the runtime check, whose own system calls would overwrite it.
    DWORD error = ::GetLastError();
    // Windows gives the same "module not found" error for a missing dependency as for the file
    // itself, so the likeliest dependency is tested by name.
    if (!visual_cpp_runtime_present()) {
      return {nullptr, "The Microsoft Visual C++ Redistributable (x64) is not installed."};
    }
    return {nullptr, path_to_utf8(file) + " could not be loaded: " + error_text(error)};
  }
  auto library = std::make_shared<WebviewLibrary>();
  WebviewApi& api = library->api;
  std::string missing;
  bind_function(module, "webview_create", api.create, missing);
  bind_function(module, "webview_destroy", api.destroy, missing);
  bind_function(module, "webview_run", api.run, missing);
  bind_function(module, "webview_terminate", api.terminate, missing);
  bind_function(module, "webview_dispatch", api.dispatch, missing);
  bind_function(module, "webview_get_window", api.get_window, missing);
  bind_function(module, "webview_set_title", api.set_title, missing);
  bind_function(module, "webview_set_size", api.set_size, missing);
  bind_function(module, "webview_navigate", api.navigate, missing);
  bind_function(module, "webview_init", api.init, missing);
  bind_function(module, "webview_eval", api.eval, missing);
  bind_function(module, "webview_bind", api.bind, missing);
  bind_function(module, "webview_return", api.return_result, missing);
  bind_function(module, "webview_version", api.version, missing);
  if (!missing.empty()) {
    ::FreeLibrary(module);
    return {nullptr, path_to_utf8(file) + " is not the expected webview library (missing " + missing + ")."};
  }
  const WebviewVersionInfo* info = api.version();
  if (info) {
    // The length is bounded by the 32-byte array, in case the text fills it without a final null.
    library->version = std::string(info->version_number, strnlen(info->version_number, sizeof(info->version_number)));
  }
  // The library stays loaded until the process ends: windows and callbacks refer into it.
  return {std::move(library), {}};
}

}  // namespace velorin::platform::windows
