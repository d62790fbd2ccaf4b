#pragma once
// The window's modal file and folder dialogs. Patterns match in any letter case, as the desktop's own
// dialogs do, and each filter shows its patterns after its label. Main thread.
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "velorin/platform/window.h"

namespace velorin::platform::gtk {

class FileDialogs {
 public:
  // An open dialog over `parent` with the first filter preselected: the chosen paths, or
  // an empty list when the user cancels.
  std::vector<std::string> open(GtkWindow* parent, const std::vector<FileFilter>& filters, bool allow_multiple);

  // A save dialog over `parent` that asks before overwriting: the chosen path, or nullopt
  // when the user cancels.
  std::optional<std::string> save(GtkWindow* parent, const std::string& suggested_name,
                                  const std::vector<FileFilter>& filters);

  // A folder dialog over `parent`: the chosen folder, or nullopt when the user cancels.
  std::optional<std::string> choose_folder(GtkWindow* parent, const std::string& title);

  // Cancels the dialog now running, if any (its window is closing).
  void cancel();

 private:
  int run(GtkWidget* dialog);

  GtkWidget* running_ = nullptr;  // owned by the open() or save() that runs it
};

}  // namespace velorin::platform::gtk
