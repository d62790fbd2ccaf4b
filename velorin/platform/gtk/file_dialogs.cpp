/*
 * Builds and runs the modal choosers for opening, saving and picking a folder. Each method owns
 * its dialog for the length of one call and waits in run(), which spins a nested main loop until
 * there is a response. The window's other events are therefore still handled meanwhile, and
 * cancel() can be called from one of them to end the wait. Anything but an accept response gives
 * an empty result.
 */
#include "velorin/platform/gtk/file_dialogs.h"

#include <cctype>

#include "velorin/platform/gtk/glib_handles.h"

namespace velorin::platform::gtk {
namespace {

// A GTK file pattern that matches in any letter case: "*.gpx" becomes "*.[gG][pP][xX]".
std::string any_case_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The label "Tracks" with the patterns "*.gpx" and "*.kml" gives "Tracks (*.gpx;*.kml)"; without
// patterns the label stands alone.
std::string filter_name(const FileFilter& filter) {
  std::string patterns;
  for (const auto& p : filter.patterns) patterns += (patterns.empty() ? "" : ";") + p;
  return patterns.empty() ? filter.label : filter.label + " (" + patterns + ")";
}

// Makes the dialog without showing it; the caller owns it and destroys it by letting the handle
// go. Any action other than save gets the "Open" title and button.
WidgetPtr file_dialog(GtkWindow* parent, GtkFileChooserAction action, const std::vector<FileFilter>& filters) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  WidgetPtr dialog(gtk_file_chooser_dialog_new(save ? "Save" : "Open", parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                               save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  bool first = true;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name(f).c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, any_case_pattern(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    // Without this the chooser would have the filters in its list but no choice made among them by
    // this code.
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }
  return dialog;
}

// The file names a chooser gives, taken over and freed.
std::vector<std::string> take_file_names(GSList* names) {
  // The names are copied before the list and its strings are freed. A null list is GLib's empty
  // list and gives an empty vector.
  std::vector<std::string> out;
  for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<const char*>(n->data));
  g_slist_free_full(names, g_free);
  return out;
}

}  // namespace

std::vector<std::string> FileDialogs::open(GtkWindow* parent, const std::vector<FileFilter>& filters,
                                           bool allow_multiple) {
  WidgetPtr dialog = file_dialog(parent, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, allow_multiple);
  if (run(dialog.get()) != GTK_RESPONSE_ACCEPT) return {};
  return take_file_names(gtk_file_chooser_get_filenames(chooser));
}

std::optional<std::string> FileDialogs::save(GtkWindow* parent, const std::string& suggested_name,
                                             const std::vector<FileFilter>& filters) {
  WidgetPtr dialog = file_dialog(parent, GTK_FILE_CHOOSER_ACTION_SAVE, filters);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  if (run(dialog.get()) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GCharPtr name(gtk_file_chooser_get_filename(chooser));
  // A choice that has no local path gives a null name even after an accept, and is reported like a
  // cancel.
  if (!name) return std::nullopt;
  return std::string(name.get());
}

// Builds its own dialog, since it needs a caller's title and a "_Select" button and has no
// filters.
std::optional<std::string> FileDialogs::choose_folder(GtkWindow* parent, const std::string& title) {
  WidgetPtr dialog(gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  if (run(dialog.get()) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog.get())));
  if (!name) return std::nullopt;
  return std::string(name.get());
}

void FileDialogs::cancel() {
  // The response ends the nested loop in run(), so the waiting method sees a cancel and destroys
  // the dialog itself.
  if (running_) gtk_dialog_response(GTK_DIALOG(running_), GTK_RESPONSE_CANCEL);
}

int FileDialogs::run(GtkWidget* dialog) {
  // Set only while the nested loop runs, and cleared before the caller's handle destroys the
  // dialog, so cancel() never reaches a dialog that a finished call has destroyed.
  running_ = dialog;
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  running_ = nullptr;
  return response;
}

}  // namespace velorin::platform::gtk
