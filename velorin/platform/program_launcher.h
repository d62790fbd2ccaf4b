#pragma once
// The operating system's program launcher (the interface is the core's).
#include <memory>

#include "velorin/core/companion/program_launcher.h"

namespace velorin::platform {

std::shared_ptr<ProgramLauncher> system_program_launcher();

}  // namespace velorin::platform
