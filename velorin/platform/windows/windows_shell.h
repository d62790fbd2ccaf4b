#pragma once
// The window shell on Windows: the single-instance mutex and the taskbar identity, the
// webview library (libwebview.dll, loaded at run time) for a WebView2 window on the page,
// which the page server (page_server.h) serves and the bound bridge (webview_bridge.h)
// connects to the program, the system's dialogs, clipboard and message box.
#include <filesystem>
#include <memory>
#include <string>

#include "velorin/platform/window_shell.h"

namespace velorin::platform::windows {

struct ShellIdentity {
  std::string window_title;                // the title the running instance is found by
  bool automation = false;                 // no single-instance check
  std::filesystem::path library_file;      // libwebview.dll; empty: beside the program
};

// Made and used on the main thread, which runs the window's loop.
std::unique_ptr<WindowShell> make_shell(const ShellIdentity& identity);

}  // namespace velorin::platform::windows
