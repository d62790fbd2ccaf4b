// Process entry of velorin.exe while the Windows build has no window shell: the command line
// (`velorin call`, --help, --version) runs as everywhere; the window mode says it is missing.
// The Windows window main takes this file's place once velorin/platform/windows/ holds one.
#include <cstdio>
#include <string>
#include <vector>

#include "velorin/app/app.h"
#include "velorin/base/system_text.h"

int main(int argc, char** argv) {
  // Windows hands argv over in the system's code page, which cannot carry every name and
  // body: the arguments go on in UTF-8, read from the UTF-16 the system keeps.
  std::vector<std::string> args =
      velorin::system_text::process_arguments_utf8().value_or(std::vector<std::string>(argv + 1, argv + argc));
  std::vector<char*> utf8_argv{argv[0]};
  for (std::string& arg : args) utf8_argv.push_back(arg.data());
  utf8_argv.push_back(nullptr);

  using Mode = velorin::app::CommandLine::Mode;
  Mode mode = velorin::app::parse_command_line(args).mode;
  if (mode == Mode::Window || mode == Mode::Automation) {
    std::fputs("velorin: this build has no window; run commands with `velorin call METHOD PATH [JSON]` "
               "or `velorin call -` (see --help)\n", stderr);
    return 1;
  }
  return velorin::app::main(static_cast<int>(args.size() + 1), utf8_argv.data(), velorin::app::Platform{});
}
