#pragma once
// Velorin's log: named loggers under the root "velorin", records at INFO and above
// written to the rotating file "velorin.log" in the log folder, one line each:
//   2026-12-15 10:40:29,123 [WARNING] velorin.routing: message
// A record that carries a failure is followed by the failure's description on the next
// lines. A run from the source tree mirrors every record to standard error as the bare
// message. Any thread may log.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velorin::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

const char* level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR"

struct Record {
  Level level;
  std::string logger;
  std::string message;
  std::string failure = {};  // empty, or the failure's description (type, message)
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Records below this level are dropped before any sink sees them (INFO at start).
void set_level(Level level);
Level level();

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Attaches the rotating file sink for log_dir/velorin.log and, when mirror_stderr is
// true, the bare-message standard error sink. Replaces sinks of an earlier call. log_dir
// is the data folder's "logs" (paths::log_dir): the log is kept as the data files are.
void setup_logging(const std::filesystem::path& log_dir, bool mirror_stderr);

// The rotating file: rotation happens before a record whose line would make the file
// reach max_bytes; "velorin.log.1" .. ".<backups>" keep the older lines. The file is
// owner-only (0600) and written through a link only when that leads inside
// `links_within` (the file's own folder when empty), as open_for_append (file_io.h) does.
std::shared_ptr<Sink> make_rotating_file_sink(const std::filesystem::path& file, std::uintmax_t max_bytes = 2'000'000,
                                              int backups = 3, const std::filesystem::path& links_within = {});

// One formatted line (without its line end) as the file holds it.
std::string format_line(const Record& record);

// A readable description of a caught failure: its type and its message.
std::string describe_failure(std::exception_ptr failure);

void emit(Level level, std::string_view logger, std::string message, std::string failure = {});

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... args) const { log(Level::Debug, f, std::forward<A>(args)...); }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... args) const { log(Level::Info, f, std::forward<A>(args)...); }
  template <typename... A>
  void warning(fmt::format_string<A...> f, A&&... args) const { log(Level::Warning, f, std::forward<A>(args)...); }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... args) const { log(Level::Error, f, std::forward<A>(args)...); }

  // An error record followed by the description of the failure being handled.
  template <typename... A>
  void exception(std::exception_ptr failure, fmt::format_string<A...> f, A&&... args) const {
    if (Level::Error < level()) return;
    emit(Level::Error, name_, fmt::format(f, std::forward<A>(args)...), describe_failure(failure));
  }

 private:
  template <typename... A>
  void log(Level lvl, fmt::format_string<A...> f, A&&... args) const {
    if (lvl < level()) return;
    emit(lvl, name_, fmt::format(f, std::forward<A>(args)...));
  }
  std::string name_;
};

}  // namespace velorin::log
