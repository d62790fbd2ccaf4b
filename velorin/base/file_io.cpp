#include "velorin/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velorin/base/utf8.h"

namespace velorin {
namespace {

#ifdef _WIN32
// Binary, so that no line end is rewritten, and not inherited by child processes. Windows has
// no mode bits: a file in the user's own profile is readable by that user alone already.
int open_new(const std::filesystem::path& path, bool) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int flush_to_disk(int fd) { return ::_commit(fd); }
int process_id() { return ::_getpid(); }
#else
int open_new(const std::filesystem::path& path, bool owner_only) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
}
int flush_to_disk(int fd) { return ::fsync(fd); }
int process_id() { return ::getpid(); }
#endif

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteOptions options) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = options.temporary;
  if (tmp.empty()) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(counter++);
  }
  int fd = open_new(tmp, options.owner_only);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  if ((options.durable && flush_to_disk(fd) != 0) || ::close(fd) != 0) {
    int err = errno;
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
  // Replaces an existing target in one step on Windows too (MoveFileEx), unlike rename(3) there.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::system_error(ec, "cannot replace " + path.string());
  }
}

std::string read_text_file(const std::filesystem::path& path, bool skip_bom, std::optional<size_t> max_chars) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string bytes;
  if (max_chars) {
    // Every character takes at most 4 bytes (an undecodable byte becomes one character),
    // so this many bytes always hold the characters kept, with the mark and a CR LF split.
    bytes.resize(*max_chars * 4 + 8);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    bytes.resize(static_cast<size_t>(in.gcount()));
  } else {
    std::optional<std::string> whole = read_file(path);
    if (!whole) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    bytes = std::move(*whole);
  }
  std::string_view view = bytes;
  if (skip_bom && view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  std::string decoded = utf8::sanitize(view);
  std::string text;
  text.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text += decoded[i];
    }
  }
  if (max_chars) text.resize(utf8::cut(text, *max_chars).size());
  return text;
}

}  // namespace velorin
