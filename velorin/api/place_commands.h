#pragma once
// The page's commands for places and files: coordinates in pasted text or on the
// clipboard, GPX files (open, upload, export), favourites (list, add, update, remove,
// import, export), place information, address search and the IP position.
//
// Handlers run on the calling bridge thread; dialogs block only their own call. A
// cancelled dialog answers {"cancelled": true} and reads or writes nothing.
#include <cstddef>

namespace velorin::api {

// Registers every place and file command in ROUTES.
void register_place_commands();

// The most characters of a favourites file that an import reads.
inline constexpr size_t IMPORT_MAX_CHARS = 5'000'000;

}  // namespace velorin::api
