/*
 * Carries text between the operating system and the program's UTF-8 strings. On Windows the
 * command line and environment are read as UTF-16, and the arguments are re-encoded; elsewhere
 * process_arguments_utf8 gives nullopt, so with_utf8_arguments hands the original argv straight to
 * the entry function. An environment variable that is unset or empty counts as absent on both
 * sides.
 */
#include "velorin/base/system_text.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#endif

#include <cstdlib>

#include "velorin/base/utf8.h"

namespace velorin::system_text {

#ifdef _WIN32

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t low = text[++i];
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A half without its partner has no UTF-8 form.
      utf8::append(out, utf8::REPLACEMENT);
    } else {
      utf8::append(out, unit);
    }
  }
  return out;
}

std::wstring from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // MultiByteToWideChar would drop invalid bytes silently on some systems: clean them first.
  std::string clean = utf8::sanitize(text);
  // This call only measures; with an explicit length, n counts no terminator.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), out.data(), n);
  return out;
}

std::optional<std::vector<std::string>> process_arguments_utf8() {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::nullopt;
  std::vector<std::string> args;
  // Starts at 1 because with_utf8_arguments supplies the program name from argv[0].
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  // Widens char by char, which is right for ASCII names only.
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

#else

std::optional<std::vector<std::string>> process_arguments_utf8() { return std::nullopt; }

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

#endif

int with_utf8_arguments(int argc, char** argv, const std::function<int(int, char**)>& entry) {
  std::optional<std::vector<std::string>> args = process_arguments_utf8();
  if (!args) return entry(argc, argv);
  std::vector<char*> utf8_argv{argv[0]};
  // These pointers reach into args, which must stay alive and unchanged until entry returns.
  for (std::string& arg : *args) utf8_argv.push_back(arg.data());
  // The closing null is left out of the count passed on, as argv[argc] is null by convention.
  utf8_argv.push_back(nullptr);
  return entry(static_cast<int>(utf8_argv.size() - 1), utf8_argv.data());
}

}  // namespace velorin::system_text
