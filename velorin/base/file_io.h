#pragma once
// Reading and writing whole files. Writes go to a temporary file in the same folder,
// which is then renamed over the target, so a crash never leaves half a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velorin {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `data` whole or not at all; throws std::system_error on failure (the old file
// is then untouched). `owner_only` gives the file mode 0600 from its creation on;
// `durable` also flushes the data to the disk before the rename (for the user's own
// records, where a power cut must not lose them; skipped for frequent small writes).
// `temporary` names the temporary file (in the target's folder) when a fixed name is
// wanted; by default a unique name beside the target is used.
struct WriteOptions {
  bool owner_only = false;
  bool durable = false;
  std::filesystem::path temporary = {};
};
void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteOptions options = {});

}  // namespace velorin
