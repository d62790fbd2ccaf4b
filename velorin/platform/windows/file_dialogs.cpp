/*
 * Shows the Windows file and folder pickers and turns their answers into UTF-8 paths. The open and
 * save dialogs share the helpers here: the filters become one NUL-separated string, and the buffer
 * the dialog fills is split back into paths. The folder picker goes through COM instead and takes
 * its path from the chosen shell item. Cancelling and failing look the same to the caller: an
 * empty list or no value.
 */
#include "velorin/platform/windows/file_dialogs.h"

#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shobjidl.h>

#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

// Room for many chosen files with long paths.
constexpr std::size_t BUFFER_CHARS = 64 * 1024;

std::string joined_patterns(const FileFilter& filter) {
  std::string patterns;
  for (const auto& p : filter.patterns) patterns += (patterns.empty() ? "" : ";") + p;
  return patterns;
}

// A name that is text only: the dialog's buffer ends at the first NUL.
std::wstring without_nul(std::wstring text) {
  std::erase(text, L'\0');
  return text;
}

}  // namespace

std::wstring dialog_filter_text(const std::vector<FileFilter>& filters) {
  std::wstring text;
  for (const auto& filter : filters) {
    std::string patterns = joined_patterns(filter);
    // Empty patterns would leave two NULs in a row, which the dialog takes for the end of the
    // list, hiding the filters after this one.
    if (patterns.empty()) continue;
    text += without_nul(to_wide(filter.label + " (" + patterns + ")"));
    text += L'\0';
    text += without_nul(to_wide(patterns));
    text += L'\0';
  }
  // With no usable filter the text is this single NUL, which is why the dialogs test size() > 1
  // before they pass it on.
  text += L'\0';
  return text;
}

std::vector<std::string> chosen_files(const std::wstring& buffer) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  // An empty piece ends the list: "C:\d", "a.txt" and "b.txt", each with its NUL, give three
  // parts, and then start lands on the extra NUL.
  while (start < buffer.size() && buffer[start] != L'\0') {
    std::size_t end = buffer.find(L'\0', start);
    if (end == std::wstring::npos) end = buffer.size();
    parts.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> out;
  // One part is a full path already. The three parts above become C:\d\a.txt and C:\d\b.txt.
  if (parts.size() == 1) {
    out.push_back(to_utf8(parts[0]));
  } else if (parts.size() > 1) {
    std::filesystem::path folder(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) out.push_back(path_to_utf8(folder / parts[i]));
  }
  return out;
}

std::wstring default_extension(const std::vector<FileFilter>& filters) {
  if (filters.empty() || filters.front().patterns.empty()) return {};
  const std::string& pattern = filters.front().patterns.front();
  if (pattern.rfind("*.", 0) != 0) return {};
  std::string ext = pattern.substr(2);
  // "*.*" leaves "*" here, which is no extension to add to a name.
  if (ext.empty() || ext.find_first_of("*?;") != std::string::npos) return {};
  return to_wide(ext);
}

std::vector<std::string> show_open_dialog(void* owner, const std::vector<FileFilter>& filters, bool allow_multiple) {
  std::wstring filter = dialog_filter_text(filters);
  std::wstring buffer(BUFFER_CHARS, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = static_cast<HWND>(owner);
  dialog.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  // OFN_EXPLORER makes a multiple choice come back separated by NULs, as chosen_files expects; the
  // old-style dialog puts spaces between the names.
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (allow_multiple) dialog.Flags |= OFN_ALLOWMULTISELECT;
  if (!::GetOpenFileNameW(&dialog)) return {};
  return chosen_files(buffer);
}

std::optional<std::string> show_save_dialog(void* owner, const std::string& suggested_name,
                                            const std::vector<FileFilter>& filters) {
  std::wstring filter = dialog_filter_text(filters);
  std::wstring extension = default_extension(filters);
  std::wstring buffer(BUFFER_CHARS, L'\0');
  std::wstring name = without_nul(to_wide(suggested_name));
  // The buffer doubles as input: what it holds is the name first shown. A name must leave room for
  // a NUL, so one of 65536 characters or more is dropped and the dialog starts without a name.
  if (name.size() < buffer.size()) name.copy(buffer.data(), name.size());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = static_cast<HWND>(owner);
  dialog.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!::GetSaveFileNameW(&dialog)) return std::nullopt;
  auto chosen = chosen_files(buffer);
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

std::optional<std::string> show_folder_dialog(void* owner, const std::string& title) {
  // The dialog is a COM object of the window's (single-threaded) apartment.
  const bool initialised = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  std::optional<std::string> chosen;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                   reinterpret_cast<void**>(&dialog)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the options the dialog already has, so its defaults stay. FOS_FORCEFILESYSTEM
    // limits the choice to items of the file system, which have the path asked for below.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    const std::wstring caption = without_nul(to_wide(title));
    if (!caption.empty()) dialog->SetTitle(caption.c_str());
    IShellItem* item = nullptr;
    // Show reports a cancel as a failure, so GetResult is not called then and there is no item to
    // release.
    if (SUCCEEDED(dialog->Show(static_cast<HWND>(owner))) && SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
        chosen = to_utf8(path);
        ::CoTaskMemFree(path);
      }
      item->Release();
    }
    dialog->Release();
  }
  // Balances only a CoInitializeEx that succeeded, which includes a thread already in this mode.
  // When the thread has another apartment mode the call failed, and uninitialising would undo
  // someone else's.
  if (initialised) ::CoUninitialize();
  return chosen;
}

}  // namespace velorin::platform::windows
