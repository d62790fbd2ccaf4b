#pragma once
// A private desktop for tests and benchmarks of the window: an Xvfb server on a free
// display number, a session bus of its own (so no test ever reaches a real desktop's
// running Velorin), programs started on it with a clean environment, and the program
// installed with a page of the test's own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "velorin/base/json.h"

namespace velorin::tests {

// A program a test starts on the desktop; killed (and reaped) when the object goes away unless it
// has ended already.
class DesktopProcess {
 public:
  DesktopProcess() = default;
  DesktopProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& output_file = {});
  static DesktopProcess adopt(pid_t pid);  // a process started elsewhere
  ~DesktopProcess();
  DesktopProcess(DesktopProcess&& other) noexcept;
  DesktopProcess& operator=(DesktopProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal for a killed process), or nullopt if still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void kill(int signal);

 private:
  void end();  // SIGTERM, then SIGKILL when it does not end
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Desktop {
 public:
  // Xvfb with one 1920x1080 screen, and a session bus.
  Desktop();
  ~Desktop();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // The environment for a program on this desktop: DISPLAY, the session bus, a home
  // and XDG folders inside this desktop's folder, and LOCALAPPDATA when given.
  std::map<std::string, std::string> environment(const std::filesystem::path& local_app_data = {}) const;
  // Sets the same variables in this process (for windows opened by the test itself).
  void apply_to_this_process(const std::filesystem::path& local_app_data = {}) const;

 private:
  TempDir dir_;
  DesktopProcess xvfb_;
  DesktopProcess bus_;
  std::string display_;
  std::string bus_address_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int free_local_port();


// An installed layout in a temporary folder: the velorin program and the velorin-window
// program beside it (hard-linked, or copied when they cannot be linked) with a "static"
// folder beside them, as a packaged build has,
// and a shipped config.json that points every outside service at a closed local port.
class InstalledVelorin {
 public:
  explicit InstalledVelorin(const std::filesystem::path& program);
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / "velorin"; }
  void write_static(const std::string& relative, const std::string& text) const;
  void write_config(const json& config) const;  // the shipped config.json
  void write_icon() const;  // the window icon the build rendered

 private:
  TempDir dir_;
};

// A 16x16 icon file in the Windows .ico format (one 32-bit image).
std::string make_ico();

// The text of a file, or "" when missing.
std::string file_text(const std::filesystem::path& file);

}  // namespace velorin::tests
