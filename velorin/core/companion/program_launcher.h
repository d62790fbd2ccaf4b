#pragma once
// Starting another program as a separate process with a few arguments: it inherits none
// of our open handles (beyond the standard streams), runs in its own session, and we do
// not wait for it. The platform layer implements it. Any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace velorin {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Throws std::system_error whose code carries the operating system's reason when the
  // program cannot be started.
  virtual void start(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

}  // namespace velorin
