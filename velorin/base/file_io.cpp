#include "velorin/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velorin/base/utf8.h"

namespace velorin {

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
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.owner_only ? 0600 : 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  if ((options.durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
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
