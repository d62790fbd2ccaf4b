// Starting another program: it gets its argument, none of our open files, and a refusal
// of the system comes back with the system's reason.
#include "velorin/platform/program_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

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
      // Both writers below put "done" last, so text without it counts as unfinished and is read
      // again after 10 ms. If it has not turned up within 20 seconds, the caller gets an empty
      // optional.
      if (text && text->find("done") != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

#if defined(_WIN32)

// Started by the test below as the launched program, this test program writes the
// arguments it was given (as Windows programs read them) to the file named first, then ends.
[[maybe_unused]] const bool echoed_arguments = [] {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // This runs as the initialiser of a namespace-scope constant, before gtest handles the command
  // line. An ordinary test run has no such first argument, so it returns false here and the tests
  // go on. Three entries are needed: the program, the flag and the output file.
  if (!argv || count < 3 || std::wstring(argv[1]) != L"--echo-arguments-to") return false;
  const fs::path file(argv[2]);
  // The text is written under another name and renamed when complete, so the waiting test does not
  // find the final name on a half-written file.
  const fs::path partial(std::wstring(argv[2]) + L".tmp");
  std::ofstream out(partial, std::ios::binary);
  for (int i = 3; i < count; ++i) {
    std::wstring arg = argv[i];
    // The first call has no buffer and returns the number of UTF-8 bytes needed; the second fills
    // the string. The length passed leaves out the terminator, so none ends up in the text. For an
    // empty argument n is 0 and the line is just "arg=".
    int n = ::WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), text.data(), n, nullptr, nullptr);
    out << "arg=" << text << "\n";
  }
  out << "done\n";
  // Closing flushes the text and releases the handle, which Windows wants before the file can be
  // renamed.
  out.close();
  fs::rename(partial, file);
  ::ExitProcess(0);
}();

fs::path this_program() {
  std::wstring name(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so the resize cuts the unused rest of the
  // buffer.
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return name;
}

// Each argument arrives whole and unchanged, whatever its spaces, quotes and backslashes.
TEST(ProgramLauncher, EveryArgumentArrivesAsItWasGiven) {
  tests::TempDir dir;
  fs::path out = dir / "out.txt";
  // Windows programs split one command line themselves, and backslashes mean something special
  // there when a quote follows. Hence an argument that ends in a backslash, one with backslashes
  // right before a quote, and an empty one, which would vanish if left unquoted.
  const std::vector<std::string> args{
      "/path with spaces/Velorin.ipa; rm -rf x & del x", "say \"hi\"", "C:\\folder with space\\", "back\\\\\"slash",
      "", "caf\u00e9 \u5730\u56f3"};
  std::vector<std::string> given{"--echo-arguments-to", out.string()};
  given.insert(given.end(), args.begin(), args.end());
  platform::system_program_launcher()->start(this_program(), given);
  auto text = wait_for_file(out);
  ASSERT_TRUE(text) << "the program did not run";
  std::string expected;
  for (const auto& a : args) expected += "arg=" + a + "\n";
  EXPECT_EQ(*text, expected + "done\n");
}

TEST(ProgramLauncher, RefusalCarriesTheSystemsReason) {
  tests::TempDir dir;
  try {
    platform::system_program_launcher()->start(dir / "missing.exe", {"x"});
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND) << e.code().message();
  }
}

#else

TEST(ProgramLauncher, StartsTheProgramWithItsArgumentAndNoInheritedFiles) {
  tests::TempDir dir;
  fs::path script = dir / "fake tool.sh";
  fs::path out = dir / "out.txt";
  int open_fd = ::open((dir / "held-open").c_str(), O_WRONLY | O_CREAT, 0600);  // not close-on-exec
  // Descriptors 0 to 2 are the standard streams, which the script has open anyway. From 3 up,
  // finding the same number in the script's /proc/self/fd means it was inherited.
  ASSERT_GE(open_fd, 3);
  {
    // The inner block closes the stream before the script is started: Linux refuses to execute a
    // file that is still open for writing.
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
  // A shell between the launcher and the script would split the argument at its spaces and
  // semicolon; a count of 1 shows that it came through as one piece.
  EXPECT_NE(text->find("args=1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("clean\n"), std::string::npos) << *text;
}

TEST(ProgramLauncher, RefusalCarriesTheSystemsReason) {
  tests::TempDir dir;
  fs::path not_executable = dir / "sideloadly.exe";
  std::ofstream(not_executable) << "MZ";
  // The file exists and can be read, so the missing execute bit is what gets it refused, unlike
  // the missing path tried first.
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

#endif

}  // namespace
}  // namespace velorin
