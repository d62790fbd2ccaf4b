#pragma once
// Where Velorin finds its shipped resources and keeps its per-user data.
//
// resource_dir(): the read-only files shipped with the program ("static", "config.json",
//   "Velorin.ico", "ipa"). Computed once.
// data_dir(): $LOCALAPPDATA/Velorin, or ~/.velorin when LOCALAPPDATA is unset or empty;
//   created owner-only (0700) when missing, then given a one-time copy of the former
//   product's folder ($LOCALAPPDATA/Quillmar or ~/.quillmar) without its "logs".
//   Checked at every call.
// log_dir(): data_dir()/logs, created when missing.
// None of them fails; any thread may call them.
#include <filesystem>

namespace velorin::paths {

inline constexpr const char* APP_NAME = "Velorin";
inline constexpr const char* OLD_APP_NAME = "Quillmar";

std::filesystem::path resource_dir();
std::filesystem::path data_dir();
std::filesystem::path log_dir();

std::filesystem::path static_dir();      // resource_dir()/static
std::filesystem::path default_config();  // resource_dir()/config.json
std::filesystem::path user_config();     // data_dir()/config.json
std::filesystem::path state_file();      // data_dir()/state.json

// True when the resources sit beside the executable (an installed build); false for a
// run from the source tree, which mirrors its log to standard error.
bool is_packaged();

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace velorin::paths
