// A program a test runs alongside itself (an agent it talks to, a client that waits for
// a signal): started in a process group of its own with its output going to a file,
// signalled and waited for by the test, and killed with its group when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velorin::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (a path) with these environment changes (a value sets the variable,
  // nullopt removes it) in `working_dir` (empty: the test's). Throws std::runtime_error
  // when it cannot start.
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& environment,
                    const std::string& working_dir = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the program (not to its group), unless it has ended.
  void signal(int signal);
  // Waits for the program to end: its exit code (128 + the signal when one ended it),
  // or nullopt when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // Everything it wrote to stdout and stderr so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string output_path_;
};

}  // namespace velorin::testing
