#pragma once
// The system's known folders (SHGetKnownFolderPath). Any thread.
#include <filesystem>
#include <optional>

namespace velorin::platform::windows {

enum class KnownFolder { LocalAppData, ProgramFiles, ProgramFilesX86, ProgramData };

// The folder's path, or nullopt when the system has none.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace velorin::platform::windows
