#pragma once
// What the program needs of its main window, declared here so that the commands reach it
// without knowing the toolkit. The GTK shell implements it (platform/gtk), WebView2 the
// Windows one;
// tests use a window that records scripts and answers dialogs as told. Every operation
// may be called from any thread except the window's own (main) thread, and waits until
// the window has done it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velorin::desktop {

// A file-type filter of a dialog: a label with its patterns, e.g.
// {"GPX files", {"*.gpx"}}. Written as "GPX files (*.gpx)" to the user.
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  // Runs the script in the page and returns when it has run. Failures are swallowed.
  virtual void evaluate_script(const std::string& script) = 0;

  // Modal open dialog; the first filter is preselected. The chosen paths, or an empty
  // list when the user cancels.
  virtual std::vector<std::string> open_file_dialog(const std::vector<FileFilter>& filters,
                                                    bool allow_multiple = false) = 0;

  // Modal save dialog with a suggested file name; the chosen path, or nullopt on cancel.
  virtual std::optional<std::string> save_file_dialog(const std::string& suggested_name,
                                                       const std::vector<FileFilter>& filters = {}) = 0;

  // Modal folder dialog with this title; the chosen folder, or nullopt on cancel.
  virtual std::optional<std::string> choose_folder_dialog(const std::string& title) = 0;

  // The screens as the toolkit reports them; the first is the primary one.
  virtual std::vector<ScreenSize> screens() = 0;
};

}  // namespace velorin::desktop
