#pragma once
// A test's look at the X windows on a display: finding the program's window, its size
// and icon, the input focus, and asking it to close as a window manager would.
#include <chrono>
#include <string>
#include <utility>

namespace velorin::tests {

// X windows on a display, as a test looks at them.
class XLook {
 public:
  explicit XLook(const std::string& display);
  ~XLook();
  XLook(const XLook&) = delete;
  XLook& operator=(const XLook&) = delete;

  // The viewable top-level window titled `title`, or 0; waits up to `limit` for it.
  unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool has_icon(unsigned long window);
  std::pair<int, int> size(unsigned long window);
  // Asks the window to close, as a window manager does for the close button.
  void request_close(unsigned long window);
  void focus_root();
  // True when the input focus is on the window or inside it.
  bool has_focus(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace velorin::tests
