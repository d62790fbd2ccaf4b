/*
 * Lists monitor sizes from GDK, position and scale left out, with the primary monitor moved to the
 * front.
 */
#include "velorin/platform/gtk/monitors.h"

#include <gtk/gtk.h>

namespace velorin::platform::gtk {

std::vector<ScreenSize> monitor_sizes() {
  std::vector<ScreenSize> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&out](GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    out.push_back({area.width, area.height});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    // Skips the primary, already added: A, B, C with B primary gives B, A, C. Without a primary,
    // GDK's order stays.
    if (monitor && monitor != primary) add(monitor);
  }
  return out;
}

}  // namespace velorin::platform::gtk
