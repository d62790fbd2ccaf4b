#pragma once
// Where the system keeps programs and Apple's lockdown records, as the system itself says
// (Windows's known folders, whatever drive and language the installation has); nullopt
// where the core's defaults serve (other systems). Any thread.
#include <filesystem>
#include <optional>
#include <vector>

namespace velorin::platform {

// The Program Files folders, the native one first.
std::optional<std::vector<std::filesystem::path>> program_files_dirs();

// Apple's lockdown folder: ProgramData\Apple\Lockdown.
std::optional<std::filesystem::path> lockdown_dir();

}  // namespace velorin::platform
