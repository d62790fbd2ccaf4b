#pragma once
// The sizes of the display's monitors as GDK reports them.
#include <vector>

#include "velorin/platform/window.h"

namespace velorin::platform::gtk {

// The monitors of the default display, the primary one first; empty without a display.
// Main thread.
std::vector<ScreenSize> monitor_sizes();

}  // namespace velorin::platform::gtk
