#pragma once
// The window shell on GTK 3 and WebKitGTK. One instance per desktop session through the
// toolkit's application uniqueness (a GtkApplication on the session bus); in automation
// mode the window is driven by WebKitWebDriver and no uniqueness applies.
#include <memory>
#include <string>

#include "velorin/platform/window_shell.h"

namespace velorin::platform::gtk {

struct ShellIdentity {
  std::string application_id;  // e.g. "app.velorin.Velorin"
  std::string name;            // the application's name shown by the desktop
  bool automation = false;     // --automation: WebKitWebDriver may drive the window
};

// Must be made and used on the main thread.
std::unique_ptr<WindowShell> make_shell(const ShellIdentity& identity);

}  // namespace velorin::platform::gtk
