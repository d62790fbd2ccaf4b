#pragma once
// The Windows side of the system probe, the browser opener and the program launcher
// (the interfaces are the core's): file tests and environment variables in UTF-16, the
// registry read-only, ShellExecuteW for addresses, CreateProcessW for programs.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velorin/core/companion/program_launcher.h"
#include "velorin/core/companion/system_probe.h"

namespace velorin::platform::windows {

std::shared_ptr<SystemProbe> make_system_probe();
std::shared_ptr<UrlOpener> make_url_opener();
std::shared_ptr<ProgramLauncher> make_program_launcher();

// Starts `program` with `args`, sharing this process's console and standard streams, waits
// for it and gives its exit code. Throws std::system_error when it cannot be started.
int run_program_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

// The command line that hands `args` to a program one by one as its C runtime splits them
// (quotes and backslashes escaped as CommandLineToArgvW reads them), the program first.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace velorin::platform::windows
