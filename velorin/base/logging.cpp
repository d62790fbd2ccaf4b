/*
 * Hands log records to the attached sinks. emit drops records below the process-wide level, copies
 * the sink list under the registry lock and then writes to each sink outside it, so several
 * threads may be inside one sink at once and a sink must do its own locking. The file sink opens
 * its file at the first record, tracks its size and rotates numbered backups. setup_logging
 * attaches the standard sinks and may be called again, replacing just the ones it attached before.
 */
#include "velorin/base/logging.h"

#include <cxxabi.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "velorin/base/file_io.h"
#include "velorin/base/mutex.h"

namespace velorin::log {
namespace {

// Atomic so that emit can reject a record without taking the registry lock.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Sinks from setup_logging stand in both lists: sinks is what emit writes to, and setup_sinks
// remembers which of them the next setup_logging has to take out. Those added through add_sink
// stay.
struct Registry {
  Mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Sink>> setup_sinks GUARDED_BY(mutex);  // the ones setup_logging attached
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two cannot disagree; 45 ms prints as
  // ",045".
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Appends to the log file as to any data file: owner-only, and through a link only when it
// leads inside `links_within`. A file it may not write is left alone and said once on
// standard error; the next record tries again.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::filesystem::path file, std::filesystem::path links_within, std::uintmax_t max_bytes,
                   int backups)
      : file_(std::move(file)), links_within_(std::move(links_within)), max_bytes_(max_bytes), backups_(backups) {}
  ~RotatingFileSink() override {
    // No other owner is left at this point, but close() is declared to need the mutex.
    MutexLock lock(mutex_);
    close();
  }

  void write(const Record& record) override {
    // The line is built before the lock is taken to keep the locked part short. Two threads may
    // therefore write their lines in a slightly different order than their timestamps.
    std::string line = format_line(record);
    if (!record.failure.empty()) line += "\n" + record.failure;
    line += "\n";
    MutexLock lock(mutex_);
    if (fd_ < 0 && !open()) return;
    // With a cap of 2,000,000 bytes, a file of 1,999,900 rotates before a 100-byte line, since
    // reaching the cap counts. An empty file is never rotated, so a line longer than the cap is
    // still written, and a cap of 0 turns rotation off.
    if (max_bytes_ > 0 && size_ + line.size() >= max_bytes_ && size_ > 0 && !rotate()) return;
    append(line);
  }

 private:
  bool open() REQUIRES(mutex_) {
    std::error_code ec;
    // A failure here is not examined, because opening the file in a missing folder fails next and
    // is reported there.
    std::filesystem::create_directories(file_.parent_path(), ec);
    try {
      fd_ = open_for_append(file_, links_within_);
    } catch (const FileWriteError& e) {
      if (!refusal_told_) std::fprintf(stderr, "Velorin cannot write its log: %s\n", e.what());
      refusal_told_ = true;
      return false;
    }
    refusal_told_ = false;
    // The log may hold records from an earlier run; starting from its real size keeps the cap
    // valid across restarts.
    auto sz = std::filesystem::file_size(file_, ec);
    size_ = ec ? 0 : sz;
    return true;
  }

  void close() REQUIRES(mutex_) {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
  }

  void append(const std::string& line) REQUIRES(mutex_) {
    std::size_t done = 0;
    while (done < line.size()) {
      // A write may take only part of the line, so the loop continues from the first unwritten
      // byte. An interrupted call is simply repeated.
      auto n = write_file(fd_, line.data() + done, line.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // a full disk loses the line, never the program
      }
      done += static_cast<std::size_t>(n);
    }
    size_ += done;
  }

  // Closes first, since Windows does not normally rename an open file. Backups then move from the
  // highest number down so that none overwrites another: with three, .3 is deleted, .2 becomes .3,
  // .1 becomes .2 and the current file becomes .1. Rename errors are ignored; if the current file
  // could not be moved, open() continues it and the next record tries again.
  bool rotate() REQUIRES(mutex_) {
    close();
    std::error_code ec;
    auto numbered = [&](int n) { return std::filesystem::path(file_.string() + "." + std::to_string(n)); };
    std::filesystem::remove(numbered(backups_), ec);
    for (int n = backups_ - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    if (backups_ > 0) std::filesystem::rename(file_, numbered(1), ec);
    else std::filesystem::remove(file_, ec);
    return open();
  }

#ifdef _WIN32
  static long long write_file(int fd, const char* data, std::size_t size) {
    // _write takes an unsigned count, so one call is limited to 1 GiB and append's loop sends the
    // rest.
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
  }
  static void close_file(int fd) { ::_close(fd); }
#else
  static long long write_file(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
  static void close_file(int fd) { ::close(fd); }
#endif

  std::filesystem::path file_;
  std::filesystem::path links_within_;
  std::uintmax_t max_bytes_;
  int backups_;
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::uintmax_t size_ GUARDED_BY(mutex_) = 0;
  bool refusal_told_ GUARDED_BY(mutex_) = false;
};

// Writes the bare message, without time, level or logger name. Each record goes out in one fwrite,
// which locks the stream, so records from several threads are not mixed inside it.
class StderrSink : public Sink {
 public:
  void write(const Record& record) override {
    std::string line = record.message;
    if (!record.failure.empty()) line += "\n" + record.failure;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_level(Level level) { g_level = static_cast<int>(level); }
Level level() { return static_cast<Level>(g_level.load()); }

void add_sink(std::shared_ptr<Sink> sink) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

// An emit already under way holds its own copy of the list, so the sink may still receive a record
// after this returns.
void remove_sink(const std::shared_ptr<Sink>& sink) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
}

std::shared_ptr<Sink> make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes, int backups,
                                              const std::filesystem::path& links_within) {
  // Without a given folder, links may lead only within the log file's own folder.
  return std::make_shared<RotatingFileSink>(file, links_within.empty() ? file.parent_path() : links_within, max_bytes,
                                            backups);
}

void setup_logging(const std::filesystem::path& log_dir, bool mirror_stderr) {
  std::vector<std::shared_ptr<Sink>> fresh;
  // The log folder is the data folder's "logs": the log may be a link within the data folder.
  fresh.push_back(make_rotating_file_sink(log_dir / "velorin.log", 2'000'000, 3, log_dir.parent_path()));
  if (mirror_stderr) fresh.push_back(std::make_shared<StderrSink>());
  Registry& r = registry();
  MutexLock lock(r.mutex);
  for (auto& old : r.setup_sinks) r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), old), r.sinks.end());
  r.setup_sinks = fresh;
  r.sinks.insert(r.sinks.end(), fresh.begin(), fresh.end());
  // Every call puts the level back to Info, so a different level has to be set after
  // setup_logging.
  set_level(Level::Info);
}

std::string format_line(const Record& record) {
  std::string line = timestamp();
  line += " [";
  line += level_name(record.level);
  line += "] ";
  line += record.logger;
  line += ": ";
  line += record.message;
  return line;
}

// Rethrows the exception to learn its type and text, giving for example "Failure:
// velorin::JsonTooDeep: the text is nested more than 256 levels deep". A null pointer gives an
// empty string, which the sinks take as no failure; something not derived from std::exception
// gives "Failure: unknown failure".
std::string describe_failure(std::exception_ptr failure) {
  if (!failure) return {};
  std::string type = "unknown failure";
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // The demangled name is allocated with malloc and belongs to the caller, hence the free below;
    // when demangling fails the pointer is null and the mangled name is used.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    type = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    what = e.what();
  } catch (...) {
  }
  return "Failure: " + type + (what.empty() ? std::string() : ": " + what);
}

void emit(Level lvl, std::string_view logger, std::string message, std::string failure) {
  if (lvl < level()) return;
  Record record{lvl, std::string(logger), std::move(message), std::move(failure)};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    Registry& r = registry();
    MutexLock lock(r.mutex);
    // Copying the shared pointers keeps each sink alive while it is written to, even if it is
    // removed meanwhile. With the lock released, a slow disk does not block other threads' logging
    // here, and a sink may itself log or change the list without deadlocking on the registry.
    sinks = r.sinks;
  }
  for (auto& s : sinks) {
    try {
      s->write(record);
    } catch (...) {
      // A log that cannot be written must never take the program down.
    }
  }
}

}  // namespace velorin::log
