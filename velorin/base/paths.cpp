#include "velorin/base/paths.h"

#include "velorin/base/file_io.h"
#include "velorin/base/system_text.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <system_error>

namespace velorin::paths {
namespace {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (std::optional<fs::path> home = system_text::environment_path("HOME")) return *home;
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

const ResourceLookup& resources() {
  static const ResourceLookup r = find_resources(executable_dir(), fs::path(VELORIN_SOURCE_DIR));
  return r;
}

// Copies the tree at from into to, files with their times, leaving out everything
// named "logs" at any depth. Failures are ignored; whatever was copied stays.
void copy_tree_without_logs(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& src = it->path();
    if (src.filename() == "logs") continue;
    fs::path dst = to / src.filename();
    std::error_code e2;
    if (it->is_directory(e2)) {
      copy_tree_without_logs(src, dst);
    } else if (it->is_regular_file(e2)) {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, e2);
      if (!e2) {
        auto t = fs::last_write_time(src, e2);
        if (!e2) fs::last_write_time(dst, t, e2);
      }
    }
  }
}

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return fs::current_path(ec);
    if (n < exe.size()) return fs::path(exe.substr(0, n)).parent_path();
    exe.resize(exe.size() * 2);  // the name was cut short
  }
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
#endif
}

ResourceLookup find_resources(const fs::path& exe_dir, const fs::path& source_dir) {
  std::error_code ec;
  for (const fs::path& dir : {exe_dir, exe_dir / "velorin"}) {
    if (fs::is_directory(dir / "static", ec)) return {dir, true};
  }
  const fs::path installed = exe_dir.parent_path() / "share" / "velorin";
  if (fs::is_directory(installed / "static", ec)) return {installed, true};
  if (fs::is_regular_file(exe_dir / "CMakeCache.txt", ec)) return {source_dir, false};
  return {installed, true};
}

fs::path resource_dir() { return resources().dir; }
bool is_packaged() { return resources().packaged; }

fs::path icon_file() {
  if (is_packaged()) return resource_dir() / ICON_FILE;
  return executable_dir() / "icons" / ICON_FILE;
}

fs::path data_dir() {
  const std::optional<fs::path> local = system_text::environment_path("LOCALAPPDATA");
  const bool have_local = local.has_value();
  fs::path dir = have_local ? *local / APP_NAME : home_dir() / ".velorin";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // The folder holds where the user goes: it is the user's alone from its creation on,
    // before anything is copied into it.
    fs::create_directories(dir.parent_path(), ec);
#ifdef _WIN32
    fs::create_directory(dir, ec);  // a profile's folders are the user's own already
#else
    ::mkdir(dir.c_str(), 0700);
#endif
    fs::path old = have_local ? *local / OLD_APP_NAME : home_dir() / ".quillmar";
    if (fs::is_directory(old, ec)) copy_tree_without_logs(old, dir);
  }
  return dir;
}

fs::path log_dir() {
  fs::path dir = data_dir() / "logs";
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(dir, ec);
#else
  ::mkdir(dir.c_str(), 0700);  // the user's alone from its creation on, as the data folder
#endif
  return dir;
}

void prepare_data_dir() {
  const fs::path dir = data_dir();
  const fs::path logs = log_dir();
#ifndef _WIN32
  // A folder made by an older Velorin, or by hand, that others could read.
  auto owner_only = [](const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  if (::lstat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    owner_only(logs, 0700);
    std::error_code ec;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (fs::is_regular_file(it->symlink_status(e2))) owner_only(it->path(), 0600);  // the log and its old copies
    }
  }
#endif
  remove_stale_temporary_files(dir);
}

fs::path static_dir() { return resource_dir() / "static"; }
fs::path default_config() { return resource_dir() / "config.json"; }
fs::path user_config() { return data_dir() / "config.json"; }
fs::path state_file() { return data_dir() / "state.json"; }

}  // namespace velorin::paths
