#pragma once
// Reading and writing whole files. Writes go to a temporary file in the same folder,
// which is then renamed over the target, so a crash never leaves half a file and a
// reader sees the old file or the new one, never part of one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velorin {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Reads a text file as UTF-8: undecodable bytes become U+FFFD, CR LF and lone CR become
// LF, a byte-order mark at the start is dropped when `skip_bom`, and at most
// `max_chars` code points are kept (all when nullopt). Throws std::system_error when the
// file cannot be read.
std::string read_text_file(const std::filesystem::path& path, bool skip_bom,
                           std::optional<size_t> max_chars = std::nullopt);

// A file that could not be written. what() is a sentence for the user that names the
// file and the cause: "Could not save favourites.json: the disk is full."
class FileWriteError : public std::system_error {
 public:
  FileWriteError(const std::filesystem::path& file, std::error_code cause);
  // A refusal with its own reason ("it is a link to a file outside the data folder").
  FileWriteError(const std::filesystem::path& file, std::error_code cause, const std::string& reason);
  const char* what() const noexcept override { return sentence_.c_str(); }

 protected:
  // A failure told in a sentence of its own.
  FileWriteError(std::error_code cause, std::string sentence) : std::system_error(cause), sentence_(std::move(sentence)) {}

 private:
  std::string sentence_;
};

// Writes `data` whole or not at all; throws FileWriteError on failure (the old file is
// then untouched). The temporary file has a name of its own and is created exclusively,
// never through a link that happens to stand at its name.
struct WriteOptions {
  // The file gets mode 0600 from its creation on.
  bool owner_only = false;
  // The data reaches the disk (file and folder flushed) before the call returns, so a
  // power cut cannot lose what the caller then reports as saved.
  bool durable = false;
  // For the program's own data files: when the target is a symbolic link, the write goes
  // to the file it names (the link stays a link) if that file lies inside this folder,
  // and is refused otherwise. Empty: a link at the target is replaced by the new file.
  std::filesystem::path links_within = {};
};
void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteOptions options = {});

// The file a write to `path`, a file of the data folder `folder`, lands in: `path`
// itself, or when it is a symbolic link, the file the link names. Either must lie inside
// `folder` once every link on the way (of the file or of a folder) is followed; otherwise
// throws FileWriteError ("it is a link to a file outside the data folder").
std::filesystem::path data_file_target(const std::filesystem::path& path, const std::filesystem::path& folder);

// Opens a file of the data folder `links_within` to append to (a log), owner-only: a link
// is followed only as data_file_target allows and never one planted meanwhile; a new file
// is made 0600, and an older one that others could read is made so. Returns the
// descriptor (for write(), close() when done); throws FileWriteError.
int open_for_append(const std::filesystem::path& path, const std::filesystem::path& links_within);

// Temporary files that write_file_atomically left in `folder` when their writer was
// killed mid-write: only names of its own pattern, only regular files (never a link),
// only ones older than TEMPORARY_FILE_STALE_WRITER_GONE whose writing process is gone, or
// older than TEMPORARY_FILE_STALE. Failures are passed over. Returns how many were removed.
inline constexpr std::chrono::minutes TEMPORARY_FILE_STALE_WRITER_GONE{1};
inline constexpr std::chrono::hours TEMPORARY_FILE_STALE{24};
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder);

}  // namespace velorin
