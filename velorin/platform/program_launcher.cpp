/*
 * Supplies the launcher for the system the program is built for. On POSIX systems it spawns the
 * program in a session of its own, with a reset signal state and only the standard streams open,
 * and leaves a detached thread to collect its exit status. The caller learns whether the start
 * worked, not how the program ended.
 */
#include "velorin/platform/program_launcher.h"

#ifdef _WIN32
#include "velorin/platform/windows/system_services.h"

namespace velorin::platform {

std::shared_ptr<ProgramLauncher> system_program_launcher() { return windows::make_program_launcher(); }

}  // namespace velorin::platform
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace velorin::platform {
namespace {

class PosixLauncher final : public ProgramLauncher {
 public:
  void start(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since a growing vector could move its
    // strings and leave them dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes every descriptor from 3 up in the child, so it inherits none of this process's files
    // or sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A clean signal state: nothing blocked, and SIGPIPE (which this process ignores)
    // back to its default.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only with their flags given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Takes the program as a path, without searching PATH. The error comes back as the return
    // value, not in errno.
    int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());

    // Reap the child whenever it ends, so it never lingers as a zombie.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
};

}  // namespace

std::shared_ptr<ProgramLauncher> system_program_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace velorin::platform
#endif
