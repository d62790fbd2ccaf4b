// Process entry. `velorin call`, --help and --version run here without a window toolkit:
// loading GTK and WebKitGTK (some 180 libraries) alone takes longer than a whole call to
// the phone. The window and the automation window are the program beside this one,
// velorin-window, which takes over this process with the same arguments.
#ifdef _WIN32
#include <exception>

#include "velorin/platform/windows/system_services.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velorin/app/app.h"
#include "velorin/base/paths.h"
#include "velorin/base/system_text.h"

namespace {

// The name of the window program, beside this one.
constexpr const char* kWindowProgram = "velorin-window";

bool opens_window(const velorin::app::CommandLine& line) {
  using Mode = velorin::app::CommandLine::Mode;
  return line.mode == Mode::Window || line.mode == Mode::Automation;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (opens_window(velorin::app::parse_command_line(args))) {
#ifdef _WIN32
    // No exec on Windows: the window program runs beside this one, whose exit code is its.
    const auto window = velorin::paths::executable_dir() / (std::string(kWindowProgram) + ".exe");
    try {
      return velorin::platform::windows::run_program_and_wait(window, args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velorin: cannot start the window program %s: %s\n", window.string().c_str(), e.what());
      return 1;
    }
#else
    const std::string window = (velorin::paths::executable_dir() / kWindowProgram).string();
    // argv[0] stays as given: the toolkit names the application after it.
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "velorin: cannot start the window program %s: %s\n", window.c_str(), std::strerror(errno));
    return 1;
#endif
  }
  return velorin::app::main(argc, argv, velorin::app::Platform{});
}

}  // namespace

// Windows hands argv over in the system's code page, which cannot carry every name and
// body: the arguments go on in UTF-8.
int main(int argc, char** argv) { return velorin::system_text::with_utf8_arguments(argc, argv, run); }
