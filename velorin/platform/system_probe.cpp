/*
 * Gives the program its view of the system and a way to open addresses in the browser, with one
 * shared instance of each, made on first use. A replacement opener can be set at run time; a mutex
 * guards it, and it takes precedence until it is cleared.
 */
#include "velorin/platform/system_probe.h"

#include "velorin/base/mutex.h"

#ifdef _WIN32
#include "velorin/platform/windows/system_services.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;
#endif

namespace velorin::platform {
namespace {

#ifdef _WIN32
std::shared_ptr<SystemProbe> make_probe() { return windows::make_system_probe(); }
std::shared_ptr<UrlOpener> make_opener() { return windows::make_url_opener(); }
#else

class PosixProbe : public SystemProbe {
 public:
  bool exists(const std::string& path) const override {
    // The error_code form does not throw: a path that cannot be examined counts as absent.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  std::optional<std::string> env(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // A variable that is set but empty gives an empty string, not nullopt. The copy keeps the
    // result valid if the environment changes later.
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
    // Searches PATH for the program. True means only that it was started; its exit status is not
    // looked at.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
    // xdg-open returns at once after handing over; reap it so no zombie is left.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return true;
  }
};

std::shared_ptr<SystemProbe> make_probe() { return std::make_shared<PosixProbe>(); }
std::shared_ptr<UrlOpener> make_opener() { return std::make_shared<XdgOpener>(); }
#endif

}  // namespace

std::shared_ptr<SystemProbe> system_probe() {
  static auto probe = make_probe();
  return probe;
}

namespace {
Mutex opener_mutex;
std::shared_ptr<UrlOpener> opener_override GUARDED_BY(opener_mutex);
}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() {
  static auto opener = make_opener();
  // Taken after the default opener exists, so creating that one never happens under the mutex. The
  // returned pointer is a copy and keeps its opener alive even if the override is replaced
  // meanwhile.
  MutexLock lock(opener_mutex);
  return opener_override ? opener_override : opener;
}

// A null `opener` brings the system's own one back. Callers that already hold an opener go on
// using it.
void set_system_url_opener(std::shared_ptr<UrlOpener> opener) {
  MutexLock lock(opener_mutex);
  opener_override = std::move(opener);
}

}  // namespace velorin::platform
