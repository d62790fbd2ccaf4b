/*
 * Starts programs with posix_spawn, stdin on /dev/null and output through pipes, in two ways.
 * run_process blocks, polling both pipes until they close or time runs out, then reaps the child.
 * BackgroundProcess returns at once and leaves a reader thread to collect output under mutex_,
 * signalling changed_ for whoever waits on it. Both build the child's environment from the test's
 * own plus the requested changes, leaving the test's environment as it was.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velorin::tests {

std::string ProcessResult::describe() const {
  std::string text = timed_out ? "timed out" : "exit " + std::to_string(exit_code);
  return text + ", stdout: " + out + ", stderr: " + err;
}

namespace {

// Merges through a map so that a change replaces an inherited variable instead of adding a second
// entry. Entries are split at the first equals sign: "A=b=c" is the name A with the value "b=c".
std::vector<std::string> environment_texts(const Environment& environment) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  return texts;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn call is
// over. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (argv.empty()) return result;
  std::vector<std::string> env_texts = environment_texts(environment);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the copies that dup2
  // makes at 1 and 2 lack the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so strerror below takes `spawned` and not errno.
  int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are watched together, since a child blocked on a full stderr pipe would never
  // finish the stdout being read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: remaining bytes come first, then 0 marks
      // the end. poll skips a negative descriptor, so a finished pipe is set to -1.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the default exit code of -1, as does one that timed out.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Environment& environment) {
  if (argv.empty()) return;
  std::vector<std::string> env_texts = environment_texts(environment);
  std::vector<char*> envp = pointers(env_texts);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  int output_pipe[2];
  if (pipe2(output_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
  // Sharing one pipe keeps stdout and stderr in the order they were written.
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output_pipe[1]);
  if (spawned != 0) {
    close(output_pipe[0]);
    output_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    ended_ = true;
    return;
  }
  pid_ = pid;
  output_fd_ = output_pipe[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      // Read without holding the mutex, so that output() and the waiting methods are not blocked
      // while the program is silent.
      ssize_t got = read(output_fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      output_.append(buffer, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  });
}

// The order matters: killing the program lets the reader reach end of file, and the descriptor may
// be closed only once the reader no longer uses it.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) stop(SIGKILL, std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) close(output_fd_);
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also ends when the output does, so the text is searched for again to tell a match
  // from an early end.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || ended_; }) &&
         output_.find(text) != std::string::npos;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A later call returns the stored code and sends nothing, as the id may by then belong to
  // another process.
  if (reaped_) return exit_code_;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return exit_code_ = -1;
    }
    std::unique_lock lock(mutex_);
    // Used as a short sleep of at most 20 ms that new output or the end of output cuts short; the
    // lock is released before the next check.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // Death by signal counts as -1, so a program that does not handle SIGTERM gives -1 when stopped
  // with it.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

std::string BackgroundProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a::/b" this tries /a and /b and skips the empty entry. For the last entry `end` is the
  // string's length, so `start` moves past it and the loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velorin::tests
