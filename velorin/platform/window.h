#pragma once
// The main window's interface, under the names the window shells use.
#include "velorin/core/desktop/window.h"

namespace velorin::platform {

using desktop::FileFilter;
using desktop::ScreenSize;
using desktop::Window;

}  // namespace velorin::platform
