#pragma once
// The page's commands for places and files: coordinates in pasted text or on the
// clipboard, GPX files (open, upload, export), favourites (list, add, update, remove,
// import, export), place information, address search and the IP position.
//
// Handlers run on the calling bridge thread; dialogs block only their own call. A
// cancelled dialog answers {"cancelled": true} and reads or writes nothing.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velorin::api {

// Registers every place and file command in ROUTES.
void register_place_commands();

// Reads a text file as UTF-8: undecodable bytes become U+FFFD, CR LF and lone CR become
// LF, a byte-order mark at the start is dropped when `skip_bom`, and at most
// `max_chars` code points are kept (all when nullopt). Throws std::system_error when the
// file cannot be read.
std::string read_text_file(const std::filesystem::path& path, bool skip_bom,
                           std::optional<size_t> max_chars = std::nullopt);

inline constexpr size_t IMPORT_MAX_CHARS = 5'000'000;

}  // namespace velorin::api
