#include "velorin/base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velorin/base/config.h"
#include "velorin/base/json_text.h"
#include "velorin/base/mutex.h"
#include "velorin/base/version.h"

namespace velorin::http {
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

struct Transfer {
  std::string body;
  std::size_t max_bytes = MAX_REPLY_BYTES;
  bool too_large = false;
  SteadyClock::time_point last_progress = SteadyClock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > t->max_bytes - t->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  t->last_progress = SteadyClock::now();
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

}  // namespace

HttpStatusError::HttpStatusError(long status, std::string body)
    : RequestError(fmt::format("HTTP status {}", status)), status_(status), body_(std::move(body)) {}

namespace {

// One request on a borrowed session: GET, or POST of `post_body` when it is given. Returns
// the body of a 2xx reply; throws RequestError otherwise.
std::string perform(const std::string& url, const GetOptions& options, const std::string* post_body) {
  if (std::optional<std::string> paused = config::web_services_paused()) throw RequestError(*paused);
  global_init();
  BorrowedSession session;
  CURL* h = session.easy();
  CURLM* multi = session.multi();

  Slist headers;
  for (const auto& [name, value] : options.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw RequestError("could not start the request");
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.max_bytes = options.max_reply_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  long timeout_ms = std::max<long>(1, static_cast<long>(options.no_progress_timeout.count()));
  long deadline_ms = std::max<long>(1, static_cast<long>(options.deadline.count()));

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
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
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
  bool stalled = false, overdue = false;
  const auto started = SteadyClock::now();
  {
    Attached attached(multi, h);
    const auto timeout = options.no_progress_timeout;
    const auto deadline = std::chrono::milliseconds(deadline_ms);
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) throw RequestError("the request failed");
      if (running == 0) break;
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
    if (!stalled && !overdue) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }

  const auto overdue_error = [&] {
    return RequestError("no complete reply within " + seconds_text(std::chrono::milliseconds(deadline_ms)));
  };
  if (overdue) throw overdue_error();
  if (stalled) throw RequestError("no progress for " + seconds_text(options.no_progress_timeout));
  if (transfer.too_large) {
    const std::size_t mib = 1024 * 1024;
    throw RequestError(options.max_reply_bytes % mib == 0
                           ? fmt::format("the reply is larger than {} MiB", options.max_reply_bytes / mib)
                           : fmt::format("the reply is larger than {} bytes", options.max_reply_bytes));
  }
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (SteadyClock::now() - started >= std::chrono::milliseconds(deadline_ms)) throw overdue_error();
      throw RequestError("no progress for " + seconds_text(options.no_progress_timeout));
    }
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    throw RequestError(detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HttpStatusError(status, std::move(transfer.body));

  return std::move(transfer.body);
}

}  // namespace

std::string post_text(const std::string& url, const std::string& body, const GetOptions& options) {
  return perform(url, options, &body);
}

json get_json(const std::string& url, const GetOptions& options) {
  std::string body = perform(url, options, nullptr);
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

struct FileTransfer {
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  const DownloadOptions* options = nullptr;
};

size_t on_file_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<FileTransfer*>(user);
  const size_t n = size * count;
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, n, t->file) != n) return 0;
  t->received += n;
  return n;
}

int on_file_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<FileTransfer*>(user);
  if (t->options->progress && dltotal > 0)
    t->options->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
  return 0;
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& destination, const DownloadOptions& options) {
  if (std::optional<std::string> paused = config::web_services_paused()) throw RequestError(*paused);
  global_init();
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  const fs::path partial = destination.string() + ".part";
  FileTransfer transfer;
#ifdef _WIN32
  transfer.file = ::_wfopen(partial.c_str(), L"wb");
#else
  transfer.file = std::fopen(partial.c_str(), "wb");
#endif
  if (!transfer.file) throw RequestError("cannot write " + partial.string());
  transfer.max_bytes = options.max_bytes;
  transfer.options = &options;
  auto discard = [&] {
    if (transfer.file) std::fclose(transfer.file);
    transfer.file = nullptr;
    fs::remove(partial, ec);
  };

  Easy easy{curl_easy_init()};
  CURL* h = easy.get();
  if (!h) {
    discard();
    throw RequestError("could not start the request");
  }
  char error_text[CURL_ERROR_SIZE] = {0};
  const long seconds = std::max<long>(1, static_cast<long>(options.no_progress_timeout.count() / 1000));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_file_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_file_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode result = curl_easy_perform(h);
  const bool flushed = std::fflush(transfer.file) == 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);

  std::string failure;
  if (transfer.too_large) failure = fmt::format("the file is larger than {} bytes", options.max_bytes);
  else if (result != CURLE_OK) failure = error_text[0] ? error_text : curl_easy_strerror(result);
  else if (status < 200 || status > 299) failure = fmt::format("HTTP status {}", status);
  else if (!flushed) failure = "the file could not be written";
  else if (announced < 0) failure = "the server did not say how large the file is";
  else if (static_cast<std::uint64_t>(announced) != transfer.received)
    failure = fmt::format("{} bytes arrived of {}", transfer.received, static_cast<std::uint64_t>(announced));
  if (!failure.empty()) {
    discard();
    throw RequestError(failure);
  }
  std::fclose(transfer.file);
  transfer.file = nullptr;
  fs::rename(partial, destination, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw RequestError("cannot put the file in place: " + destination.string());
  }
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
