// The Windows system services under Wine: the single-instance mutex, registry reads of
// keys the test writes, environment and file tests in UTF-16, command lines, the
// clipboard, the dialogs' buffers and the loading of the webview library.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "velorin/platform/system_places.h"
#include "velorin/platform/windows/clipboard_reader.h"
#include "velorin/platform/windows/file_dialogs.h"
#include "velorin/platform/windows/secret_token.h"
#include "velorin/platform/windows/single_instance.h"
#include "velorin/platform/windows/system_services.h"
#include "velorin/platform/windows/webview_api.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

TEST(SingleInstance, TheSecondHolderOfTheNameBringsTheFirstWindowForward) {
  // The random part keeps the mutex and the window title apart from those of other runs. "Local\"
  // puts the name in the session's own namespace.
  const std::string name = "Local\\VelorinTest." + secret_token();
  const std::string title = "Velorin test window " + secret_token();
  // STATIC is a window class built into the system, so none has to be registered. The window
  // starts minimized so that the restoring can be seen.
  HWND window = ::CreateWindowExW(0, L"STATIC", to_wide(title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ::ShowWindow(window, SW_MINIMIZE);

  EXPECT_TRUE(acquire_single_instance(name, title));
  // The same process asks again, and is refused because the name is still held from the first
  // call. The refusal also looks up the window by its title and restores it.
  EXPECT_FALSE(acquire_single_instance(name, title));
  EXPECT_FALSE(::IsIconic(window)) << "the running instance's window is restored";
  // Another name is another instance.
  EXPECT_TRUE(acquire_single_instance(name + ".other", title));
  EXPECT_FALSE(bring_window_forward("No window has this title " + secret_token()));
  ::DestroyWindow(window);
}

TEST(SingleInstance, TheTaskbarIdentityCanBeSet) { EXPECT_TRUE(set_app_identity(APP_USER_MODEL_ID)); }

// A key under HKEY_CURRENT_USER\Software of the test's own, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"\\Packages\\AppleInc.iTunes_12.0_x64__nzyj5cx40ttqa", "\\Packages\\Other.App_1.0",
                            "\\Packages\\Écrit_1.0"}) {
      HKEY key = nullptr;
      ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(root_ + sub).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                ERROR_SUCCESS);
      ::RegCloseKey(key);
    }
  }
  // Removes the key with everything below it, as a plain key deletion fails while there are
  // subkeys.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, to_wide(root_).c_str()); }

  const std::string root_ = "Software\\VelorinTest" + secret_token();
};

TEST_F(RegistryTest, ReadsKeysAndSubkeysAndAnswersNothingForMissingOnes) {
  auto probe = make_system_probe();
  EXPECT_TRUE(probe->registry_key_exists(RegistryRoot::CurrentUser, root_ + "\\Packages"));
  EXPECT_FALSE(probe->registry_key_exists(RegistryRoot::CurrentUser, root_ + "\\Missing"));
  // The same path under the other root, which shows that the root is not ignored.
  EXPECT_FALSE(probe->registry_key_exists(RegistryRoot::LocalMachine, root_ + "\\Packages"));

  auto names = probe->registry_subkeys(RegistryRoot::CurrentUser, root_ + "\\Packages");
  ASSERT_TRUE(names.has_value());
  // The order in which the registry lists subkeys is not part of the check. Sorting goes by bytes,
  // so the name that begins with \xC3 comes last.
  std::sort(names->begin(), names->end());
  // The literal is split after \x89 because the "c" that follows would be read as another hex
  // digit.
  EXPECT_EQ(*names, (std::vector<std::string>{"AppleInc.iTunes_12.0_x64__nzyj5cx40ttqa", "Other.App_1.0",
                                              "\xC3\x89" "crit_1.0"}));
  // A missing key gives no list at all, which differs from a key without subkeys.
  EXPECT_FALSE(probe->registry_subkeys(RegistryRoot::CurrentUser, root_ + "\\Missing").has_value());
}

TEST(SystemProbe, EnvironmentAndFilesInAnyScript) {
  auto probe = make_system_probe();
  const std::string name = "VELORIN_TEST_" + secret_token();
  // UTF-8 bytes for an umlaut and a Japanese character. No single ANSI code page is relied on,
  // since both have to survive the trip through UTF-16.
  const std::string value = "C:\\Users\\J\xC3\xB6rg \xE6\x97\xA5\\AppData\\Local";
  ASSERT_TRUE(::SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str()));
  EXPECT_EQ(probe->env(name), value);
  ::SetEnvironmentVariableW(to_wide(name).c_str(), L"");
  // A variable set to nothing reads as an empty string, while one removed by passing nullptr, as
  // below, reads as nullopt. Callers can tell the two apart.
  EXPECT_EQ(probe->env(name), "");
  ::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr);
  EXPECT_EQ(probe->env(name), std::nullopt);

  tests::TempDir dir;
  auto folder = dir.path() / to_wide("J\xC3\xB6rg \xE6\x97\xA5");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / L"sideloadly.exe") << "x";
  EXPECT_TRUE(probe->exists(path_to_utf8(folder / L"sideloadly.exe")));
  EXPECT_TRUE(probe->exists(path_to_utf8(folder)));
  EXPECT_FALSE(probe->exists(path_to_utf8(folder / L"missing.exe")));
}

TEST(CommandLine, EachArgumentArrivesAsItWasGiven) {
  const std::vector<std::string> args{"C:\\Users\\Me\\Velorin.ipa", "with space", "", "quote\"inside",
                                      "trailing\\", "C:\\a b\\", "back\\\\\"slash", "J\xC3\xB6rg"};
  std::wstring line = command_line(L"C:\\Program Files\\Sideloadly\\sideloadly.exe", args);
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  // One more than the arguments, for the program's own path at the front. The loop below indexes
  // by args, so a wrong count has to stop the test here.
  ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << to_utf8(line);
  EXPECT_EQ(to_utf8(split[0]), "C:\\Program Files\\Sideloadly\\sideloadly.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(to_utf8(split[i + 1]), args[i]) << to_utf8(line);
  ::LocalFree(split);
}

TEST(UrlOpener, OnlyWebAddressesGoToTheShell) {
  auto opener = make_url_opener();
  // A drive path, a file URL, a bare program name and other schemes would all mean something to
  // the Windows shell, so the opener must turn them down before it gets there.
  for (const char* address : {"C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/notepad.exe", "calc",
                              "javascript:alert(1)", "ms-settings:"}) {
    EXPECT_FALSE(opener->open(address)) << address;
  }
}

TEST(Clipboard, ReadsTheTextPutThere) {
  if (!write_clipboard_text("48.8584, 2.2945 \xE2\x80\x94 Tour Eiffel")) GTEST_SKIP() << "no clipboard here";
  ClipboardReader reader;
  EXPECT_EQ(reader.read_text(), "48.8584, 2.2945 \xE2\x80\x94 Tour Eiffel");
  // Writing an empty text must succeed and replace the old one, so that the next read does not
  // give the earlier coordinates again.
  ASSERT_TRUE(write_clipboard_text(""));
  EXPECT_EQ(reader.read_text(), "");
}

TEST(FileDialogs, FilterTextAndChosenFiles) {
  std::vector<FileFilter> filters{{"GPX files", {"*.gpx"}}, {"All files", {"*.*"}}, {"No patterns", {}}};
  // Each part ends in NUL, and the list in one more.
  const wchar_t expected[] = L"GPX files (*.gpx)\0*.gpx\0All files (*.*)\0*.*\0";
  // The size of the array counts the literal's own terminator, which serves here as the extra NUL
  // that ends the list. The filter without patterns adds nothing to the text.
  EXPECT_EQ(dialog_filter_text(filters), std::wstring(expected, std::size(expected)));
  EXPECT_EQ(dialog_filter_text({}), std::wstring(1, L'\0'));
  // Taken from the first filter's pattern without its "*.". A pattern of "*.*" names no extension,
  // so it gives an empty one.
  EXPECT_EQ(default_extension(filters), L"gpx");
  EXPECT_EQ(default_extension({{"Any", {"*.*"}}}), L"");
  EXPECT_EQ(default_extension({}), L"");

  // The dialog's buffer has two forms. A single choice is one full path. Several choices are the
  // folder followed by the bare names, each ended by NUL, and chosen_files joins the folder to
  // each name. A buffer of NULs only means that nothing was chosen.
  const wchar_t one[] = L"C:\\Routes\\J\u00f6rg.gpx\0";
  const wchar_t several[] = L"C:\\Routes\0a.gpx\0b.gpx\0";
  EXPECT_EQ(chosen_files(std::wstring(one, std::size(one))),
            std::vector<std::string>{"C:\\Routes\\J\xC3\xB6rg.gpx"});
  EXPECT_EQ(chosen_files(std::wstring(several, std::size(several))),
            (std::vector<std::string>{"C:\\Routes\\a.gpx", "C:\\Routes\\b.gpx"}));
  EXPECT_TRUE(chosen_files(std::wstring(4, L'\0')).empty());
}

TEST(WideText, RoundTripsAndReplacesWhatCannotBeEncoded) {
  // The last character lies outside the basic plane, so in UTF-16 it takes a surrogate pair.
  const std::string text = "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x97\xBA";
  EXPECT_EQ(to_utf8(to_wide(text)), text);
  // \xFF can never occur in UTF-8, and below it 0xD800 is half of a surrogate pair on its own.
  // Each becomes the replacement character U+FFFD, whose UTF-8 form is EF BF BD, and the letters
  // around it stay.
  EXPECT_EQ(to_utf8(to_wide("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}), "a\xEF\xBF\xBD" "b");
}

TEST(WebviewLibrary, SaysWhatIsMissing) {
  tests::TempDir dir;
  WebviewLoad missing = load_webview_library(dir / "libwebview.dll");
  EXPECT_EQ(missing.library, nullptr);
  EXPECT_NE(missing.problem.find("is missing"), std::string::npos) << missing.problem;

  // A DLL that is not the webview library.
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  // A real system DLL, so loading it works, and the problem can only be found by looking at what
  // the library offers.
  WebviewLoad wrong = load_webview_library(std::filesystem::path(system) / L"version.dll");
  EXPECT_EQ(wrong.library, nullptr);
  EXPECT_NE(wrong.problem.find("not the expected webview library"), std::string::npos) << wrong.problem;

  // Begins with the two letters of a Windows executable but has no valid headers after them. The
  // wording of the problem is left open here, as long as there is one.
  std::ofstream(dir / "broken.dll", std::ios::binary) << "MZ not really";
  WebviewLoad broken = load_webview_library(dir / "broken.dll");
  EXPECT_EQ(broken.library, nullptr);
  EXPECT_FALSE(broken.problem.empty());
}

// The library itself, when the build has fetched it (scripts/windows/fetch-webview.sh).
TEST(WebviewLibrary, LoadsTheShippedLibrary) {
  const char* file = std::getenv("VELORIN_WEBVIEW_DLL");
  if (!file || !*file) GTEST_SKIP() << "VELORIN_WEBVIEW_DLL is not set";
  WebviewLoad load = load_webview_library(path_from_utf8(file));
  // Stops the test on failure, because the next line reads through the pointer.
  ASSERT_NE(load.library, nullptr) << load.problem;
  EXPECT_EQ(load.library->version, "0.12.0");
}

TEST(SystemPlaces, ProgramFoldersAndTheLockdownFolderAsTheSystemNamesThem) {
  auto programs = program_files_dirs();
  ASSERT_TRUE(programs.has_value());
  ASSERT_FALSE(programs->empty());
  // These are the default places on drive C, so the test expects a system, or a Wine prefix, that
  // was set up with them.
  EXPECT_EQ(programs->front(), std::filesystem::path(L"C:\\Program Files"));
  EXPECT_EQ(lockdown_dir(), std::filesystem::path(L"C:\\ProgramData\\Apple\\Lockdown"));
}

}  // namespace
}  // namespace velorin::platform::windows
