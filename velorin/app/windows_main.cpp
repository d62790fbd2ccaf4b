// The window program on Windows, velorin-window.exe: the start-up with the WebView2 window
// shell. `velorin` hands the window over to it and waits for it, so the console program
// stays free of the window's libraries and this one opens no console of its own.
#include "velorin/app/app.h"
#include "velorin/base/system_text.h"
#include "velorin/platform/windows/windows_shell.h"

int main(int argc, char** argv) {
  velorin::app::Platform platform;
  platform.make_shell = [](bool automation) {
    return velorin::platform::windows::make_shell({velorin::app::APP_TITLE, automation, {}});
  };
  return velorin::system_text::with_utf8_arguments(
      argc, argv, [&](int utf8_argc, char** utf8_argv) { return velorin::app::main(utf8_argc, utf8_argv, platform); });
}
