/*
 * Turns the core's requests into Win32 calls and gives back plain results: an empty optional for
 * an unset variable or a key that does not open, false for a refused address, std::system_error
 * for a program that does not start. Callers hold the probe, the opener and the launcher as shared
 * interface pointers from the factories. The launcher and run_program_and_wait build their command
 * line the same way, through command_line; the first returns as soon as the program has started,
 * the second blocks until it ends.
 */
#include "velorin/platform/windows/system_services.h"

#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "velorin/base/utf8.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

bool is_web_address(const std::string& url) {
  std::string lower = utf8::ascii_lower(url.substr(0, 8));
  bool web = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
  // The length 3 is needed because the set begins with a NUL, at which a plain literal would end
  // and leave the set empty. A NUL inside the address would cut it short when it is passed on
  // through c_str().
  return web && url.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

HKEY root_key(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// An open registry key, closed when it goes.
class RegistryKey {
 public:
  RegistryKey(RegistryRoot root, const std::string& path) {
    // A key that exists but may not be read counts as not opened, so callers see it as absent.
    if (::RegOpenKeyExW(root_key(root), to_wide(path).c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegistryKey() {
    if (key_) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class WindowsProbe final : public SystemProbe {
 public:
  bool exists(const std::string& path) const override {
    std::error_code ec;
    // With the error code, a path that cannot be examined gives false instead of an exception.
    return std::filesystem::exists(path_from_utf8(path), ec);
  }

  std::optional<std::string> env(const std::string& name) const override {
    std::wstring wide_name = to_wide(name);
    // Without a buffer the call gives the size needed including the final null: 4 for "abc".
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
      // Set but empty gives 0 too, with no error.
      return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // On success the count leaves out the null, so "abc" gives 3 < 4 and is trimmed to three
    // characters. If the value grew between the two calls, the result is the larger size needed,
    // and the text becomes empty rather than garbage.
    value.resize(written < size ? written : 0);
    return to_utf8(value);
  }

  bool registry_key_exists(RegistryRoot root, const std::string& key) const override {
    return RegistryKey(root, key).get() != nullptr;
  }

  std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key) const override {
    RegistryKey opened(root, key);
    if (!opened.get()) return std::nullopt;
    std::vector<std::string> names;
    // Key names are at most 255 characters.
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
      // Reset for each key: the call takes the buffer's capacity here and overwrites it with the
      // length of the name.
      DWORD length = static_cast<DWORD>(std::size(name));
      LONG result = ::RegEnumKeyExW(opened.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS) continue;
      names.push_back(to_utf8(std::wstring_view(name, length)));
    }
    return names;
  }
};

// The address goes to the shell as the file to open with the "open" verb, which for
// http(s) is the default browser. Anything else could name a program or a document to
// start, so only web addresses are handed over.
class ShellOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    if (!is_web_address(url)) return false;
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; its HINSTANCE is not a real handle.
    return result > 32;
  }
};

class WindowsLauncher final : public ProgramLauncher {
 public:
  void start(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    // CreateProcessW may write to its command line, so it gets a string of our own and not a
    // constant.
    std::wstring line = command_line(program, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // No handles inherited, its own process group, and not waited for.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                          &process)) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
};

void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument has to be quoted too, or it would vanish from the line and shift those after
  // it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_argument(line, program.native());
  for (const auto& arg : args) append_argument(line, to_wide(arg));
  return line;
}

int run_program_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = command_line(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup, &process)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  // Stays the result if the exit code cannot be read, so that this does not look like success.
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  // Codes above 0x7FFFFFFF come out negative: 0xC0000005 gives -1073741819.
  return static_cast<int>(code);
}

std::shared_ptr<SystemProbe> make_system_probe() { return std::make_shared<WindowsProbe>(); }
std::shared_ptr<UrlOpener> make_url_opener() { return std::make_shared<ShellOpener>(); }
std::shared_ptr<ProgramLauncher> make_program_launcher() { return std::make_shared<WindowsLauncher>(); }

}  // namespace velorin::platform::windows
