// Runs another program for a test: its output collected, its environment changed
// as asked, killed when it overruns its time. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velorin::tests {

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

// A program left running while the test works with it; its standard output and
// error are collected together. The destructor kills it if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const Environment& environment);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until `text` has appeared in the output; false after `timeout` or when the program ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `signal` and waits up to `timeout` for the exit: its code, or -1 (then it is killed).
  int stop(int signal, std::chrono::milliseconds timeout);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// The program's path in PATH, if it is there.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace velorin::tests
