#pragma once
// Text between the program (UTF-8) and the Windows API (UTF-16), and the system's own
// words for an error code. Stateless; any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace velorin::platform::windows {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-16 to UTF-8; lone surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

// A path named in UTF-8 (std::filesystem reads a narrow string in the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

// The path in UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

// The system's message for a Win32 error code, e.g. "The system cannot find the file
// specified." (without the line end); "error N" when the system has none.
std::string error_text(unsigned long code);

}  // namespace velorin::platform::windows
