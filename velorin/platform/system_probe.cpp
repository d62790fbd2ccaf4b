#include "velorin/platform/system_probe.h"

#include <mutex>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "velorin/base/system_text.h"

namespace velorin::platform {
namespace {

#if defined(_WIN32)

// The registry as a 64-bit program sees it (the callers name the WOW6432Node keys
// themselves), paths and variables in UTF-16, handed on in UTF-8.
class WindowsProbe : public SystemProbe {
 public:
  bool exists(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(system_text::from_utf8(path)), ec);
  }
  std::optional<std::string> env(const std::string& name) const override {
    const wchar_t* v = ::_wgetenv(system_text::from_utf8(name).c_str());
    if (!v) return std::nullopt;
    return system_text::to_utf8(v);
  }
  bool registry_key_exists(RegistryRoot root, const std::string& key) const override {
    HKEY handle = open(root, key);
    if (!handle) return false;
    ::RegCloseKey(handle);
    return true;
  }
  std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key) const override {
    HKEY handle = open(root, key);
    if (!handle) return std::nullopt;
    std::vector<std::string> names;
    // A key name is at most 255 characters.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = 256;
      LONG r = ::RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (r != ERROR_SUCCESS) break;
      names.push_back(system_text::to_utf8(std::wstring(name, length)));
    }
    ::RegCloseKey(handle);
    return names;
  }

 private:
  static HKEY open(RegistryRoot root, const std::string& key) {
    HKEY base = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY handle = nullptr;
    if (::RegOpenKeyExW(base, system_text::from_utf8(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) !=
        ERROR_SUCCESS) {
      return nullptr;
    }
    return handle;
  }
};

// The shell hands the address to the default browser; it is never run as a command.
class ShellOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", system_text::from_utf8(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
  }
};

using SystemProbeImpl = WindowsProbe;
using UrlOpenerImpl = ShellOpener;

#else

class PosixProbe : public SystemProbe {
 public:
  bool exists(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  std::optional<std::string> env(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  bool registry_key_exists(RegistryRoot, const std::string&) const override { return false; }
  std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot, const std::string&) const override {
    return std::nullopt;
  }
};

// xdg-open hands the address to the desktop's default browser. The address is one
// argument of its own: no shell ever sees it.
class XdgOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
    // xdg-open returns at once after handing over; reap it so no zombie is left.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return true;
  }
};

using SystemProbeImpl = PosixProbe;
using UrlOpenerImpl = XdgOpener;

#endif

}  // namespace

std::shared_ptr<SystemProbe> system_probe() {
  static auto probe = std::make_shared<SystemProbeImpl>();
  return probe;
}

namespace {
std::mutex opener_mutex;
std::shared_ptr<UrlOpener> opener_override;
}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() {
  static auto opener = std::make_shared<UrlOpenerImpl>();
  std::lock_guard lock(opener_mutex);
  return opener_override ? opener_override : opener;
}

void set_system_url_opener(std::shared_ptr<UrlOpener> opener) {
  std::lock_guard lock(opener_mutex);
  opener_override = std::move(opener);
}

}  // namespace velorin::platform
