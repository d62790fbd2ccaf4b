// Runs another program for a test: its output collected, its environment changed
// as asked, killed when it overruns its time. Any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velorin::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or did not start
  bool timed_out = false;
  std::string out;
  std::string err;

  // "exit 0, stdout: ..., stderr: ..." for assertion messages.
  std::string describe() const;
};

// Environment changes: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          std::chrono::milliseconds timeout);

// The program's path in PATH, if it is there.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace velorin::testing
