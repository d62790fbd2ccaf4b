#pragma once
// state.json in the data folder: one JSON object shared by two writers, the saved last
// position and the companion app's last launch time. Each writer changes only its own
// key with a read-change-write cycle that never interleaves with another one, in this
// process or another, so neither loses the other's key. Any thread may call these.
#include <filesystem>
#include <functional>
#include <optional>

#include "velorin/base/json.h"

namespace velorin::state_file {

// The parsed file, or nullopt when it is missing, unreadable or not JSON.
std::optional<json> read(const std::filesystem::path& path);
std::optional<json> read();  // the data folder's state.json

// Under the file's lock (every process's writers take it), reads the file (an
// unreadable one counts as an empty object), lets `change` modify the object, and writes
// it back whole (indent 2, non-ASCII escaped, owner-only) through a temporary file, on
// the disk before it returns. Throws when the top level is not an object, or
// FileWriteError when the write fails; the file is then unchanged.
void update(const std::filesystem::path& path, const std::function<void(json&)>& change);
void update(const std::function<void(json&)>& change);

// Sets one top-level key (kept in its place when present, appended otherwise).
void set_key(const std::string& key, json value);

}  // namespace velorin::state_file
