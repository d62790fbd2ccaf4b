#pragma once
// Where Velorin finds its shipped resources and keeps its per-user data.
//
// resource_dir(): the read-only files shipped with the program ("static", "config.json",
//   "Velorin.ico", "ipa"), found from the executable's own place (find_resources). Computed once.
// data_dir(): $LOCALAPPDATA/Velorin, or ~/.velorin when LOCALAPPDATA is unset or empty;
//   created owner-only (0700) when missing, then given a one-time copy of the former
//   product's folder ($LOCALAPPDATA/Quillmar or ~/.quillmar) without its "logs".
//   Checked at every call.
// log_dir(): data_dir()/logs, created owner-only when missing.
// prepare_data_dir(): at start, before the log is opened: both folders made owner-only
//   (0700) and the log files 0600 when they were not, and the temporary files of saves
//   cut short by a killed process removed (remove_stale_temporary_files, file_io.h).
// None of them fails; any thread may call them.
#include <filesystem>

namespace velorin::paths {

inline constexpr const char* APP_NAME = "Velorin";
inline constexpr const char* OLD_APP_NAME = "Quillmar";
// The window icon in the resource folder: the icon file on Windows; elsewhere a PNG of the
// same drawing, since GTK's image loader reads no PNG images inside an .ico.
#ifdef _WIN32
inline constexpr const char* ICON_FILE = "Velorin.ico";
#else
inline constexpr const char* ICON_FILE = "velorin.png";
#endif

std::filesystem::path resource_dir();
std::filesystem::path data_dir();
std::filesystem::path log_dir();
void prepare_data_dir();

std::filesystem::path static_dir();      // resource_dir()/static
std::filesystem::path default_config();  // resource_dir()/config.json
std::filesystem::path user_config();     // data_dir()/config.json
std::filesystem::path state_file();      // data_dir()/state.json

// True when the resources are found from the executable's place (an installed build);
// false for a run from a build folder, which uses the source tree and mirrors its log to
// standard error.
bool is_packaged();

// The window icon: ICON_FILE in the resource folder, or for a run from a build folder the
// one the build renders into its "icons" folder.
std::filesystem::path icon_file();

struct ResourceLookup {
  std::filesystem::path dir;
  bool packaged = false;
};

// The resource folder of a program in `exe_dir`, the first of: `exe_dir` itself or its
// "velorin" subfolder when it holds "static" (a folder unpacked as one piece); the
// installed place `exe_dir`/../share/velorin when it holds "static" (/usr/bin beside
// /usr/share/velorin); `source_dir` when `exe_dir` is a CMake build folder; otherwise the
// installed place all the same, so an installed program never reads the compiled-in source
// tree.
ResourceLookup find_resources(const std::filesystem::path& exe_dir, const std::filesystem::path& source_dir);

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace velorin::paths
