#include "velorin/base/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "velorin/base/config.h"
#include "velorin/base/json_text.h"
#include "velorin/base/mutex.h"
#include "velorin/base/version.h"

namespace velorin::http {

HttpStatusError::HttpStatusError(long status, std::string body)
    : RequestError(fmt::format("HTTP status {}", status)), status_(status), body_(std::move(body)) {}

namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps an easy handle inside a multi handle for one scope.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw RequestError("could not start the request");
  }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// An easy handle with its own multi handle, whose connection cache keeps connections
// open between requests. A session serves one request at a time; idle sessions wait in
// a small pool so that the next request to the same server skips the connect and TLS
// handshake. Connections are never shared between threads at the same time.
struct Session {
  Multi multi{curl_multi_init()};
  Easy easy{curl_easy_init()};
};

constexpr std::size_t kIdleSessions = 8;

struct SessionPool {
  Mutex lock;
  std::vector<std::unique_ptr<Session>> idle GUARDED_BY(lock);
};

SessionPool& session_pool() {
  static SessionPool* pool = new SessionPool();  // never destroyed: threads may still fetch at exit
  return *pool;
}

class BorrowedSession {
 public:
  BorrowedSession() {
    {
      SessionPool& pool = session_pool();
      MutexLock guard(pool.lock);
      if (!pool.idle.empty()) {
        session_ = std::move(pool.idle.back());
        pool.idle.pop_back();
      }
    }
    if (!session_) session_ = std::make_unique<Session>();
    if (!session_->multi || !session_->easy) throw RequestError("could not start the request");
  }
  ~BorrowedSession() {
    curl_easy_reset(session_->easy.get());  // drops the pointers into this request's frame
    SessionPool& pool = session_pool();
    MutexLock guard(pool.lock);
    if (pool.idle.size() < kIdleSessions) pool.idle.push_back(std::move(session_));
  }
  BorrowedSession(const BorrowedSession&) = delete;
  BorrowedSession& operator=(const BorrowedSession&) = delete;
  CURL* easy() const { return session_->easy.get(); }
  CURLM* multi() const { return session_->multi.get(); }

 private:
  std::unique_ptr<Session> session_;
};

// Why a transfer was cut short by its own callbacks.
enum class Cut { none, too_large, announced_too_large, web_page, refused_status, not_written };

// One request's state, shared with curl's callbacks. The body goes to `body`, or to `file`
// when there is one (a download).
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = MAX_REPLY_BYTES;
  Cut cut = Cut::none;
  bool head_checked = false;
  long status = 0;
  curl_off_t announced = -1;
  std::string content_type;
  int write_errno = 0;
  const DownloadOptions* download = nullptr;
  SteadyClock::time_point last_progress = SteadyClock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
};

bool is_web_page(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view media = std::string_view(type).substr(0, type.find(';'));
  return media.find("text/html") != std::string_view::npos || media.find("application/xhtml+xml") != std::string_view::npos;
}

// A download looks at the reply before its first byte is written: a refusal, a web page
// or an announced size over the limit ends it with nothing on disk.
bool download_may_begin(Transfer& t) {
  t.head_checked = true;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  const char* type = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type);
  if (type) t.content_type = type;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.announced);
  if (t.status < 200 || t.status > 299) t.cut = Cut::refused_status;
  else if (is_web_page(t.content_type)) t.cut = Cut::web_page;
  else if (t.announced > 0 && static_cast<std::uint64_t>(t.announced) > t.max_bytes) t.cut = Cut::announced_too_large;
  return t.cut == Cut::none;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_progress = SteadyClock::now();
  if (t->file && !t->head_checked && !download_may_begin(*t)) return 0;  // ends the transfer with a write error
  if (n > t->max_bytes - t->received) {
    t->cut = Cut::too_large;
    return 0;
  }
  if (t->file) {
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->write_errno = errno;
      t->cut = Cut::not_written;
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  t->received += n;
  if (t->download && t->download->progress)
    t->download->progress(t->received, t->announced > 0 ? static_cast<std::uint64_t>(t->announced) : 0);
  return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_progress = SteadyClock::now();
  return size * count;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last_progress = SteadyClock::now();
  }
  return 0;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// Why a callback cut the transfer short, in words.
RequestError cut_error(const Transfer& t) {
  switch (t.cut) {
    case Cut::too_large:
      if (t.file) return RequestError("the server sent more than " + byte_size_text(t.max_bytes));
      return RequestError(t.max_bytes % (1024 * 1024) == 0
                              ? fmt::format("the reply is larger than {} MiB", t.max_bytes / (1024 * 1024))
                              : fmt::format("the reply is larger than {} bytes", t.max_bytes));
    case Cut::announced_too_large:
      return RequestError(fmt::format("the server announced {}, more than the {} this file may have",
                                      byte_size_text(static_cast<std::uint64_t>(t.announced)),
                                      byte_size_text(t.max_bytes)));
    case Cut::web_page:
      return RequestError(fmt::format("the server sent a web page ({}) instead of the file", t.content_type));
    case Cut::refused_status: return RequestError(fmt::format("HTTP status {}", t.status));
    case Cut::not_written:
      return RequestError("the file could not be written: " +
                          std::error_code(t.write_errno, std::generic_category()).message());
    case Cut::none: break;
  }
  return RequestError("the request failed");
}

// What limits one request: its headers, its two time limits and a way to call it off.
struct Limits {
  const Headers& headers;
  std::chrono::milliseconds no_progress_timeout;
  std::chrono::milliseconds deadline;
  const std::function<bool()>* cancelled = nullptr;
};

// One request on a borrowed session: GET, or POST of `post_body` when it is given, its
// body into `transfer`. Throws RequestError when the request fails or a callback cut it
// short; the status is left for the caller to judge.
void perform(const std::string& url, const Limits& limits, const std::string* post_body, Transfer& transfer) {
  if (std::optional<std::string> paused = config::web_services_paused()) throw RequestError(*paused);
  global_init();
  BorrowedSession session;
  CURL* h = session.easy();
  CURLM* multi = session.multi();
  transfer.easy = h;

  Slist headers;
  for (const auto& [name, value] : limits.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw RequestError("could not start the request");
    (void)headers.release();
    headers.reset(grown);
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  long timeout_ms = std::max<long>(1, static_cast<long>(limits.no_progress_timeout.count()));
  long deadline_ms = std::max<long>(1, static_cast<long>(limits.deadline.count()));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A file arrives as the server keeps it: a compressed reply's length would not be the
  // file's, and its bytes would not be counted against the limit as they are written.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, transfer.file ? nullptr : "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, deadline_ms));
  // The loop below ends the request at the deadline and tells why; curl's own limit, a
  // second later, only backs it up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, deadline_ms + 1000);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode result = CURLE_OK;
  bool stalled = false, overdue = false, cancelled = false;
  const auto started = SteadyClock::now();
  {
    Attached attached(multi, h);
    const auto timeout = limits.no_progress_timeout;
    const auto deadline = std::chrono::milliseconds(deadline_ms);
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) throw RequestError("the request failed");
      if (running == 0) break;
      if (limits.cancelled && *limits.cancelled && (*limits.cancelled)()) {
        cancelled = true;
        break;
      }
      const auto now = SteadyClock::now();
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.last_progress);
      auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
      if (idle >= timeout) {  // the more telling reason when both have passed
        stalled = true;
        break;
      }
      if (taken >= deadline) {
        overdue = true;
        break;
      }
      int wait_ms = static_cast<int>(std::clamp<long long>(std::min(timeout - idle, deadline - taken).count(), 1, 100));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    if (!stalled && !overdue && !cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }

  const auto overdue_error = [&] {
    return RequestError("no complete reply within " + seconds_text(std::chrono::milliseconds(deadline_ms)));
  };
  if (cancelled) throw RequestError("the download was cancelled");
  if (overdue) throw overdue_error();
  if (stalled) throw RequestError("no progress for " + seconds_text(limits.no_progress_timeout));
  if (transfer.cut != Cut::none) throw cut_error(transfer);
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (SteadyClock::now() - started >= std::chrono::milliseconds(deadline_ms)) throw overdue_error();
      throw RequestError("no progress for " + seconds_text(limits.no_progress_timeout));
    }
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    throw RequestError(detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &transfer.announced);
  // A reply with no body never reached the checks a download makes before its first byte.
  if (transfer.file && !transfer.head_checked && !download_may_begin(transfer)) throw cut_error(transfer);
  transfer.easy = nullptr;  // the handle goes back to the pool
}

// The body of a 2xx reply held in memory.
std::string fetch_text(const std::string& url, const GetOptions& options, const std::string* post_body) {
  Transfer transfer;
  transfer.max_bytes = options.max_reply_bytes;
  perform(url, Limits{options.headers, options.no_progress_timeout, options.deadline}, post_body, transfer);
  if (transfer.status < 200 || transfer.status > 299) throw HttpStatusError(transfer.status, std::move(transfer.body));
  return std::move(transfer.body);
}

}  // namespace

std::string post_text(const std::string& url, const std::string& body, const GetOptions& options) {
  return fetch_text(url, options, &body);
}

json get_json(const std::string& url, const GetOptions& options) {
  std::string body = fetch_text(url, options, nullptr);
  // The parser checks that every string is valid UTF-8.
  JsonTextFault fault = JsonTextFault::none;
  json value = parse_json_text(body, &fault);
  if (fault == JsonTextFault::too_deep) throw RequestError("the reply is nested too deeply");
  if (value.is_discarded()) throw RequestError("the reply is not JSON");
  return value;
}

json get_json(const std::string& url, const std::string& user_agent, std::chrono::milliseconds timeout) {
  GetOptions options;
  options.headers = {{"User-Agent", user_agent}, {"Accept", "application/json"}};
  options.no_progress_timeout = timeout;
  options.deadline = timeout;
  return get_json(url, options);
}

namespace {

#ifdef _WIN32
std::FILE* open_partial(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"wb"); }
bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }
#else
// Owner-only from its creation on, and never through a link planted at its name; what an
// earlier, interrupted download left there is overwritten.
std::FILE* open_partial(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file || ::fchmod(fd, 0600) != 0) {
    if (file) std::fclose(file);
    else ::close(fd);
    return nullptr;
  }
  return file;
}
bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }
#endif

// The partial file of one download: closed, and removed unless it was put in place.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)), file_(open_partial(path_)) {
    if (!file_)
      throw RequestError("the file could not be written: " + std::error_code(errno, std::generic_category()).message());
  }
  ~PartialFile() {
    if (file_) std::fclose(file_);
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(path_, ignored);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  std::FILE* get() const { return file_; }

  // Flushes the bytes to the disk and renames the file over `destination`.
  void put_in_place(const std::filesystem::path& destination) {
    const bool flushed = flush_to_disk(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) throw RequestError("the file could not be written");
    std::error_code ec;
    std::filesystem::rename(path_, destination, ec);
    if (ec) throw RequestError("the file could not be put in place: " + ec.message());
    kept_ = true;
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_;
  bool kept_ = false;
};

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& destination, const DownloadOptions& options) {
  if (std::optional<std::string> paused = config::web_services_paused()) throw RequestError(*paused);
  PartialFile partial(destination.string() + ".part");
  Transfer transfer;
  transfer.file = partial.get();
  transfer.max_bytes = options.max_bytes;
  transfer.download = &options;
  perform(url, Limits{options.headers, options.no_progress_timeout, options.deadline, &options.cancelled}, nullptr,
          transfer);
  if (transfer.announced < 0) throw RequestError("the server did not say how large the file is");
  if (static_cast<std::uint64_t>(transfer.announced) != transfer.received)
    throw RequestError(fmt::format("{} of the {} bytes the server announced arrived", transfer.received,
                                   static_cast<std::uint64_t>(transfer.announced)));
  if (transfer.received == 0) throw RequestError("the server sent an empty file");
  partial.put_in_place(destination);
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  const auto scaled = [&](std::uint64_t unit, const char* name) {
    if (bytes % unit == 0 || bytes / unit >= 100) return fmt::format("{} {}", bytes / unit, name);
    return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
  };
  if (bytes >= gib) return scaled(gib, "GiB");
  if (bytes >= mib) return scaled(mib, "MiB");
  if (bytes >= kib) return scaled(kib, "KiB");
  return fmt::format("{} bytes", bytes);
}

void drop_idle_connections() {
  std::vector<std::unique_ptr<Session>> dropped;
  {
    SessionPool& pool = session_pool();
    MutexLock guard(pool.lock);
    dropped.swap(pool.idle);
  }
}

namespace {

std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return encode(text, true); }

std::string percent_encode_segment(std::string_view text) { return encode(text, false); }

std::string user_agent() {
  return fmt::format("Velorin-PC/{} (+{})", VERSION, config::service_url("product_web"));
}

}  // namespace velorin::http
