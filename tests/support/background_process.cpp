/*
 * Runs a program beside the test, its stdout and stderr going to a temporary file that output()
 * can read at any moment without a thread draining a pipe. The constructor makes the file and
 * forks; wait() reaps the program and keeps its exit code. signal(), running() and the destructor
 * go by that stored code, because once a process is reaped its id may name another one.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velorin::testing {

namespace {

std::string output_file() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velorin-process-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) throw std::runtime_error("cannot make a file for a program's output");
  ::close(fd);
  return buffer.data();
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& environment,
                                     const std::string& working_dir)
    : output_path_(output_file()) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    setpgid(0, 0);
    int out = ::open(output_path_.c_str(), O_WRONLY | O_APPEND);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (in >= 0) dup2(in, STDIN_FILENO);
    for (const auto& [name, value] : environment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Failures from here on reach the test as exit codes 126 and 127, not as exceptions. _exit
    // skips the exit handlers and stdio buffers copied from the test.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also from here, so that the group exists before any kill
}

BackgroundProcess::~BackgroundProcess() {
  if (!exit_code_) {
    // Not reaped yet, so its id still names it and its group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unlink(output_path_.c_str());
}

void BackgroundProcess::signal(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    // Checked before the deadline, so a zero timeout still looks once, which running() relies on.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A program ended by SIGKILL (9) gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      exit_code_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

bool BackgroundProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string BackgroundProcess::output() const {
  std::ifstream file(output_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace velorin::testing
