/*
 * Finds standard Windows folders by asking the shell for their current paths, so a folder that has
 * been moved is found too.
 */
#include "velorin/platform/windows/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace velorin::platform::windows {

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
    case KnownFolder::ProgramFiles: id = &FOLDERID_ProgramFiles; break;
    case KnownFolder::ProgramFilesX86: id = &FOLDERID_ProgramFilesX86; break;
    case KnownFolder::ProgramData: id = &FOLDERID_ProgramData; break;
  }
  PWSTR path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> found;
  // The path is copied before the shell's buffer is freed. An empty path counts as none, and the
  // free below also accepts the null of a failure.
  if (SUCCEEDED(result) && path && *path) found = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return found;
}

}  // namespace velorin::platform::windows
