#include "velorin/base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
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

json get_json(const std::string& url, const GetOptions& options) {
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
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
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
  if (status < 200 || status > 299) throw RequestError(fmt::format("HTTP status {}", status));

  // The parser checks that every string is valid UTF-8.
  JsonTextFault fault = JsonTextFault::none;
  json value = parse_json_text(transfer.body, &fault);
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
