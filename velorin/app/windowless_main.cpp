// Process entry of velorin.exe while the Windows build has no window shell: the command line
// (`velorin call`, --help, --version) runs as everywhere; the window mode says it is missing.
// The Windows window main takes this file's place once velorin/platform/windows/ holds one.
#include <cstdio>
#include <string>
#include <vector>

#include "velorin/app/app.h"

int main(int argc, char** argv) {
  using Mode = velorin::app::CommandLine::Mode;
  Mode mode = velorin::app::parse_command_line(std::vector<std::string>(argv + 1, argv + argc)).mode;
  if (mode == Mode::Window || mode == Mode::Automation) {
    std::fputs("velorin: this build has no window; run commands with `velorin call METHOD PATH [JSON]` "
               "or `velorin call -` (see --help)\n", stderr);
    return 1;
  }
  return velorin::app::main(argc, argv, velorin::app::Platform{});
}
