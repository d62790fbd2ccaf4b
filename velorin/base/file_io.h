#pragma once
// Reading and writing whole files. Writes go to a temporary file in the same folder,
// which is then renamed over the target, so a crash never leaves half a file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velorin {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Reads a text file as UTF-8: undecodable bytes become U+FFFD, CR LF and lone CR become
// LF, a byte-order mark at the start is dropped when `skip_bom`, and at most
// `max_chars` code points are kept (all when nullopt). Throws std::system_error when the
// file cannot be read.
std::string read_text_file(const std::filesystem::path& path, bool skip_bom,
                           std::optional<size_t> max_chars = std::nullopt);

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
