#pragma once
// The system's open and save dialogs (GetOpenFileNameW / GetSaveFileNameW) and its folder
// dialog (the common item dialog picking folders), modal over the window. Run on the window's thread: the dialog runs its own message loop there.
#include <optional>
#include <string>
#include <vector>

#include "velorin/platform/window.h"

namespace velorin::platform::windows {

// The dialog's filter list: for each filter "Label (*.a;*.b)" and "*.a;*.b", each ending in
// NUL, and one more NUL at the end.
std::wstring dialog_filter_text(const std::vector<FileFilter>& filters);

// The files a dialog chose, from its buffer: one full path, or (several chosen) the folder
// followed by the file names, each ending in NUL, with one more NUL at the end.
std::vector<std::string> chosen_files(const std::wstring& buffer);

// The extension the save dialog adds to a name typed without one: the first filter's first
// pattern's, e.g. "gpx" for "*.gpx"; empty when it has none.
std::wstring default_extension(const std::vector<FileFilter>& filters);

// `owner` is the window's HWND (may be null). The chosen paths, empty on cancel.
std::vector<std::string> show_open_dialog(void* owner, const std::vector<FileFilter>& filters, bool allow_multiple);
// The chosen path, nullopt on cancel.
std::optional<std::string> show_save_dialog(void* owner, const std::string& suggested_name,
                                            const std::vector<FileFilter>& filters);
// The chosen folder, nullopt on cancel.
std::optional<std::string> show_folder_dialog(void* owner, const std::string& title);

}  // namespace velorin::platform::windows
