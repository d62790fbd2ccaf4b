#include "velorin/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>

#include "velorin/base/utf8.h"

namespace velorin {
namespace {

#ifdef _WIN32
// Binary, so that no line end is rewritten, and not inherited by child processes. Windows has
// no mode bits: a file in the user's own profile is readable by that user alone already.
// Windows has no links that a user without rights can plant at a name, so O_EXCL suffices.
int open_exclusive(const std::filesystem::path& path, bool) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int open_append(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int flush_to_disk(int fd) { return ::_commit(fd); }
int process_id() { return ::_getpid(); }
void sync_folder(const std::filesystem::path&) {}  // NTFS journals the rename itself
void make_owner_only(int) {}
bool process_running(long long pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's is running
  DWORD code = 0;
  bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}
#else
int open_exclusive(const std::filesystem::path& path, bool owner_only) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
}
// Never through a link, even one planted after the target was checked.
int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
int flush_to_disk(int fd) { return ::fsync(fd); }
int process_id() { return ::getpid(); }
// A file made before Velorin kept its files to their owner loses the others' access.
void make_owner_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0177) != 0) ::fchmod(fd, 0600);
}
bool process_running(long long pid) {
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;  // EPERM: someone else's is running
}
// Flushes a folder's entries (a rename in it) to the disk.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

namespace fs = std::filesystem;

// What went wrong, as the end of a sentence that begins "Could not save <file>: ".
std::string cause_text(std::error_code cause) {
  // The system's own codes are compared as the portable conditions they stand for: on
  // Windows they are the system's error numbers, not errno's (ERROR_ACCESS_DENIED is 5,
  // which is EIO).
  const std::error_condition condition = cause.default_error_condition();
  if (condition.category() == std::generic_category()) {
    switch (condition.value()) {
      case ENOSPC:
#ifdef EDQUOT
      case EDQUOT:
#endif
        return "the disk is full";
      case EROFS: return "the disk is read-only";
      case EACCES:
      case EPERM: return "permission denied";
      case EIO: return "the disk reported an error";
      default: break;
    }
  }
  std::string text = cause.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

[[noreturn]] void fail(const fs::path& file, int err) {
  throw FileWriteError(file, std::error_code(err, std::generic_category()));
}

// "." + the target's name + ".tmp-<process>-<count>-<random>": the temporary files of
// write_file_atomically, and nothing a user would name a file.
const std::regex& temporary_pattern() {
  static const std::regex pattern(R"(\..+\.tmp-(\d{1,18})-\d+-\d+)");
  return pattern;
}

// A name for a temporary file beside `target` that nothing else uses.
fs::path temporary_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path tmp = target.parent_path();
  tmp /= "." + target.filename().string() + ".tmp-" + std::to_string(process_id()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random() % 1'000'000'000u);
  return tmp;
}

}  // namespace

fs::path data_file_target(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    // Follow the chain of links by hand, so that a link to a file not yet there still
    // leads to where that file would be.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
      if (hops == 40) fail(path, ELOOP);
      fs::path next = fs::read_symlink(target, ec);
      if (ec) fail(path, ec.value());
      target = next.is_absolute() ? next : target.parent_path() / next;
    }
    target = fs::weakly_canonical(target, ec);
    if (ec) fail(path, ec.value());
  }
  // Where the file really is, a linked folder on its way followed too.
  fs::path where = fs::weakly_canonical(target, ec);
  if (ec) fail(path, ec.value());
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) fail(path, ec.value());
  fs::path inside = where.lexically_relative(root);
  if (inside.empty() || inside == "." || *inside.begin() == "..") {
    throw FileWriteError(path, std::make_error_code(std::errc::operation_not_permitted),
                         "it is a link to a file outside the data folder");
  }
  return target;
}

int open_for_append(const fs::path& path, const fs::path& links_within) {
  const fs::path target = data_file_target(path, links_within);
  int fd = open_append(target);
  if (fd < 0) fail(path, errno);
  make_owner_only(fd);
  return fd;
}

std::size_t remove_stale_temporary_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, temporary_pattern())) continue;
    std::error_code e2;
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;  // never a link, never a folder
    const fs::file_time_type written = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    const auto age = now - written;
    const bool writer_gone = !process_running(std::stoll(match[1].str()));
    if ((writer_gone && age > TEMPORARY_FILE_STALE_WRITER_GONE) || age > TEMPORARY_FILE_STALE) {
      if (fs::remove(it->path(), e2)) ++removed;
    }
  }
  return removed;
}

FileWriteError::FileWriteError(const fs::path& file, std::error_code cause)
    : FileWriteError(file, cause, cause_text(cause)) {}

FileWriteError::FileWriteError(const fs::path& file, std::error_code cause, const std::string& reason)
    : std::system_error(cause), sentence_("Could not save " + file.filename().string() + ": " + reason + ".") {}

void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteOptions options) {
  const fs::path target = options.links_within.empty() ? path : data_file_target(path, options.links_within);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temporary_name(target);
    fd = open_exclusive(tmp, options.owner_only);
    if (fd < 0 && (errno != EEXIST || attempt == 10)) fail(path, errno);
  }
  auto give_up = [&](int err) {
    ::close(fd);
    remove_quietly(tmp);
    fail(path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (options.durable && flush_to_disk(fd) != 0) give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    remove_quietly(tmp);
    fail(path, err);
  }
  // Replaces an existing target in one step on Windows too (MoveFileEx), unlike rename(3) there.
  std::error_code renamed;
  fs::rename(tmp, target, renamed);
  if (renamed) {
    remove_quietly(tmp);
    throw FileWriteError(path, renamed);
  }
  if (options.durable) sync_folder(target.parent_path());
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
