// The window program, velorin-window: the start-up with the GTK window shell. `velorin`
// hands the window over to it, so GTK and WebKitGTK are loaded only when a window opens.
#include "velorin/app/app.h"
#include "velorin/platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  velorin::app::Platform platform;
  platform.make_shell = [](bool automation) {
    return velorin::platform::gtk::make_shell({velorin::app::APPLICATION_ID, velorin::app::APP_TITLE, automation});
  };
  return velorin::app::main(argc, argv, platform);
}
