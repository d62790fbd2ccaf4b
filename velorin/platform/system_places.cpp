/*
 * Asks Windows for its known folders, and elsewhere answers nullopt.
 */
#include "velorin/platform/system_places.h"

#ifdef _WIN32
#include "velorin/platform/windows/known_folders.h"
#endif

namespace velorin::platform {

#ifdef _WIN32

std::optional<std::vector<std::filesystem::path>> program_files_dirs() {
  std::vector<std::filesystem::path> dirs;
  for (auto folder : {windows::KnownFolder::ProgramFiles, windows::KnownFolder::ProgramFilesX86}) {
    auto dir = windows::known_folder(folder);
    // Where both names lead to the same folder, as on 32-bit Windows, it is listed once. Comparing
    // with the first entry is enough for two candidates.
    if (dir && (dirs.empty() || dirs.front() != *dir)) dirs.push_back(*dir);
  }
  // The caller gets either nullopt or at least one folder, never an empty list.
  if (dirs.empty()) return std::nullopt;
  return dirs;
}

std::optional<std::filesystem::path> lockdown_dir() {
  auto data = windows::known_folder(windows::KnownFolder::ProgramData);
  if (!data) return std::nullopt;
  return *data / "Apple" / "Lockdown";
}

#else

std::optional<std::vector<std::filesystem::path>> program_files_dirs() { return std::nullopt; }
std::optional<std::filesystem::path> lockdown_dir() { return std::nullopt; }

#endif

}  // namespace velorin::platform
