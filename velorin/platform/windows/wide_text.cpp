/*
 * Keeps the crossings between UTF-8 and UTF-16 in one place: strings, paths and system error
 * messages all go through the same pair of conversions.
 */
#include "velorin/platform/windows/wide_text.h"

#include <windows.h>

#include "velorin/base/system_text.h"

namespace velorin::platform::windows {

std::wstring to_wide(std::string_view text) { return system_text::from_utf8(text); }

std::string to_utf8(std::wstring_view text) { return system_text::to_utf8(text); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and writes its address through the cast
  // pointer, so LocalFree has to release it. IGNORE_INSERTS leaves marks such as %1 as they stand,
  // since no arguments are passed for them.
  DWORD size = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (size > 0 && buffer) text = to_utf8(std::wstring_view(buffer, size));
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace velorin::platform::windows
