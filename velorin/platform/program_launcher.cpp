#include "velorin/platform/program_launcher.h"

#include "velorin/base/system_text.h"

#ifndef _WIN32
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
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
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
#else

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

namespace velorin::platform {
namespace {

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before
// a quote (and before the closing quote) doubled, so no argument can split into others.
std::wstring quoted_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

class WindowsLauncher final : public ProgramLauncher {
 public:
  void start(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::wstring command_line = quoted_argument(program.wstring());
    for (const auto& a : args) command_line += L" " + quoted_argument(system_text::from_utf8(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handles inherited; a process group of its own, so our console's Ctrl+C is not its.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                          &process)) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
};

}  // namespace

std::shared_ptr<ProgramLauncher> system_program_launcher() { return std::make_shared<WindowsLauncher>(); }

}  // namespace velorin::platform
#endif
