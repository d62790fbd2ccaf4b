#pragma once
// Text the operating system hands the program, in UTF-8. On Windows the narrow forms
// (argv, getenv) are in the system's code page, which cannot carry every name: these read
// the UTF-16 the system keeps instead. Elsewhere they are the narrow forms as they are.
// Any thread may call them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::system_text {

// The process's arguments without the program's name, in UTF-8; nullopt where argv
// already is what the system was given (every system but Windows).
std::optional<std::vector<std::string>> process_arguments_utf8();

// Runs a program's entry with its arguments in UTF-8 (argv[0] kept as given) and returns
// what it returns.
int with_utf8_arguments(int argc, char** argv, const std::function<int(int, char**)>& entry);

// An environment variable as a path, nullopt when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

#ifdef _WIN32
// UTF-16 to UTF-8, lone surrogates as U+FFFD; UTF-8 to UTF-16, invalid bytes as U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);
#endif

}  // namespace velorin::system_text
