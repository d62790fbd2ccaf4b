// Starting another program: it gets its argument, none of our open files, and a refusal
// of the system comes back with the system's reason.
#include "velorin/platform/program_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"
#include "velorin/base/file_io.h"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// Waits for a file that another process writes (a hang guard, not a timing check).
std::optional<std::string> wait_for_file(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      auto text = read_file(path);
      if (text && text->find("done") != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(ProgramLauncher, StartsTheProgramWithItsArgumentAndNoInheritedFiles) {
  tests::TempDir dir;
  fs::path script = dir / "fake tool.sh";
  fs::path out = dir / "out.txt";
  int open_fd = ::open((dir / "held-open").c_str(), O_WRONLY | O_CREAT, 0600);  // not close-on-exec
  ASSERT_GE(open_fd, 3);
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "{ printf 'arg=%s\\n' \"$1\"; printf 'args=%s\\n' \"$#\";\n"
      << "  if [ -e /proc/self/fd/" << open_fd << " ]; then echo inherited; else echo clean; fi;\n"
      << "  echo done; } > \"" << out.string() << ".tmp\" && mv \"" << out.string() << ".tmp\" \"" << out.string()
      << "\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  platform::system_program_launcher()->start(script, {"/path with spaces/Velorin.ipa; rm -rf x"});
  auto text = wait_for_file(out);
  ::close(open_fd);
  ASSERT_TRUE(text) << "the program did not run";
  EXPECT_NE(text->find("arg=/path with spaces/Velorin.ipa; rm -rf x\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("args=1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("clean\n"), std::string::npos) << *text;
}

TEST(ProgramLauncher, RefusalCarriesTheSystemsReason) {
  tests::TempDir dir;
  fs::path not_executable = dir / "sideloadly.exe";
  std::ofstream(not_executable) << "MZ";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  auto launcher = platform::system_program_launcher();
  try {
    launcher->start(dir / "missing.exe", {"x"});
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().message(), "No such file or directory");
  }
  try {
    launcher->start(not_executable, {"x"});  // no execute bit at all: refused even to root
    ADD_FAILURE() << "a file without execute permission started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().message(), "Permission denied");
  }
}

}  // namespace
}  // namespace velorin
