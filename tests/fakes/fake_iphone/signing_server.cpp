/*
 * Runs a small HTTP server that answers signing requests, directly or through a CONNECT tunnel
 * that it ends itself with TLS. One thread accepts connections and gives each its own thread,
 * which reads a head, optionally switches to TLS, serves one request and closes. The decision
 * comes from decide_signing_request(); the server adds the refusing switch, the counters and the
 * records of tickets and refusals. These are shared between threads under State's mutex. Shutdown
 * depends on order: stop accepting, shut the open connections down, join their threads, then close
 * the descriptors.
 */
#include "fakes/fake_iphone/signing_server.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/listen_socket.h"
#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/signing_request.h"
#include "fakes/fake_iphone/thread_group.h"
#include "fakes/fake_iphone/tls_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace fake_iphone {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  auto end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

std::optional<HttpRequest> parse_head(const std::string& head) {
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Two spaces and an "HTTP/" after the second are required, as in "POST /TSS/controller
  // HTTP/1.1"; anything else gets a 400 from serve().
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  // `at` stands on the line break before the next header. The head ends with the last header's own
  // break, so there at + 2 equals the size and the loop ends. Lines without a colon are skipped,
  // and a repeated name keeps its last value.
  for (std::size_t at = line_end; at != std::string::npos && at + 2 < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::size_t colon = header.find(':');
    if (colon != std::string::npos)
      request.headers[lower(trim(header.substr(0, colon)))] = trim(header.substr(colon + 1));
    at = next;
  }
  return request;
}

// The path of a request target, in origin form ("/TSS/controller?action=2") or, from
// clients that take this server for a plain HTTP proxy, absolute form.
std::string path_of(std::string target) {
  for (const char* scheme : {"http://", "https://"}) {
    if (lower(target.substr(0, std::char_traits<char>::length(scheme))) == scheme) {
      auto slash = target.find('/', std::char_traits<char>::length(scheme));
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

// Reads HTTP messages off a stream: a head up to its blank line, then a body.
class HttpReader {
 public:
  HttpReader(ByteStream& stream, std::chrono::milliseconds timeout) : stream_(stream), timeout_(timeout) {}

  std::optional<std::string> read_head() {
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head keeps the line break of its last header, which parse_head() counts on, while
        // the erase also drops the blank line. What remains in the buffer is the start of the
        // body.
        std::string head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        return head;
      }
      // The size is checked before each read, so the buffer can pass kMaxHead by up to one chunk
      // before the reader gives up.
      if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> read_body(std::size_t size) {
    // Part of the body may already have arrived with the head, so the stream is read only for what
    // is still lacking. A size of 0 returns an empty body without reading.
    while (buffer_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    std::string body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return body;
  }

 private:
  bool fill() {
    char chunk[16384];
    auto got = stream_.read_some(chunk, sizeof chunk, timeout_);
    // No result and zero bytes both end the message. The timeout applies to each read, not to the
    // message as a whole.
    if (!got || *got == 0) return false;
    buffer_.append(chunk, *got);
    return true;
  }

  ByteStream& stream_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

bool write_response(ByteStream& stream, int status, const char* reason, const std::string& body) {
  std::string response =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  return stream.write_all(response.data(), response.size());
}

}  // namespace

// The mutex guards the flags, counters, records and connection set. The key, timeout and
// descriptors are set before the accept thread starts and are read without it.
struct SigningServer::State {
  std::string key;
  std::chrono::milliseconds read_timeout;
  ThreadGroup threads;

  mutable std::mutex mutex;
  bool stopped = false;
  bool refusing = false;
  SigningServerCounters counters;
  std::vector<PersonalizationTicket> issued;
  std::vector<std::string> refusals;
  std::set<std::shared_ptr<Connection>> connections;

  int listen_fd = -1;
  int wake_fd = -1;
  std::thread accept_thread;

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is looked at first, so stop() wins over a client that is waiting.
      // Nothing reads the eventfd, so it stays signalled.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_shared<Connection>(fd, read_timeout);
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        // Registered before its thread starts, so stop() can find the connection and the thread's
        // own erase cannot come before the insert.
        connections.insert(connection);
      }
      threads.spawn([this, connection] {
        serve(*connection);
        std::lock_guard lock(mutex);
        connections.erase(connection);
      });
    }
  }

  void serve(Connection& connection) {
    PlainStream plain(connection);
    std::unique_ptr<TlsStream> tls;
    ByteStream* stream = &plain;
    // The reader refers to the stream, so it is declared after both streams and destroyed before
    // them.
    auto reader = std::make_unique<HttpReader>(*stream, read_timeout);
    for (;;) {
      auto head = reader->read_head();
      if (!head) return;
      auto request = parse_head(*head);
      if (!request) {
        write_response(*stream, 400, "Bad Request", "not an HTTP request\n");
        return;
      }
      // Inside a tunnel a second CONNECT is not honoured; it falls through to serve_request() and
      // gets a 405.
      if (request->method == "CONNECT" && !tls) {
        count([](SigningServerCounters& c) { ++c.tunnels; });
        const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The client has to see this 200 before it starts its TLS handshake. The size less one
        // leaves out the terminating zero.
        if (!stream->write_all(established, sizeof established - 1)) return;
        tls = TlsStream::accept(connection, tls_identity(), 17);
        if (!tls) return;
        stream = tls.get();
        // From here bytes must come through TLS, so a new reader with an empty buffer replaces the
        // plain one, and the loop reads the real request's head.
        reader = std::make_unique<HttpReader>(*stream, read_timeout);
        continue;
      }
      serve_request(*stream, *reader, *request);
      return;
    }
  }

  void serve_request(ByteStream& stream, HttpReader& reader, const HttpRequest& request) {
    if (request.method != "POST") {
      write_response(stream, 405, "Method Not Allowed", "only POST\n");
      return;
    }
    if (path_of(request.target) != "/TSS/controller") {
      write_response(stream, 404, "Not Found", "no such page\n");
      return;
    }
    auto length = request.headers.find("content-length");
    // Digits only and at most nine of them: the largest value, 999999999, fits the type, so
    // std::stoul below cannot throw.
    if (length == request.headers.end() || length->second.empty() ||
        length->second.find_first_not_of("0123456789") != std::string::npos || length->second.size() > 9) {
      write_response(stream, 411, "Length Required", "a Content-Length is needed\n");
      return;
    }
    std::size_t size = std::stoul(length->second);
    if (size > kMaxBody) {
      write_response(stream, 413, "Payload Too Large", "the request is too large\n");
      return;
    }
    auto expect = request.headers.find("expect");
    // Such a client holds its body back until told to go on, so this must precede read_body().
    // Coming after the checks above, it spares a rejected client from sending the body.
    if (expect != request.headers.end() && lower(expect->second) == "100-continue") {
      const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!stream.write_all(go_on, sizeof go_on - 1)) return;
    }
    auto body = reader.read_body(size);
    if (!body) return;
    write_response(stream, 200, "OK", answer(*body));
  }

  std::string answer(const std::string& body) {
    // Decided before the lock is taken, since it needs nothing from State.
    SigningDecision decision = decide_signing_request(body);
    std::lock_guard lock(mutex);
    ++counters.requests;
    // Refusing overrides only requests that would have been signed; an unreadable one keeps its
    // status 100 and its own reason.
    if (decision.status == kSigningStatusOk && refusing) {
      decision.status = kSigningStatusNotEligible;
      decision.message = kNotEligibleMessage;
      decision.reason = "The server refuses every request.";
    }
    // Counters and lists change under one lock, so a snapshot of the counters has requests equal
    // to tickets plus refused. HTTP errors such as 404 never get here and are not counted.
    if (decision.status != kSigningStatusOk) {
      ++counters.refused;
      refusals.push_back(decision.reason);
    } else {
      ++counters.tickets;
      issued.push_back(decision.ticket);
    }
    return signing_answer(decision, key);
  }

  static const TlsIdentity& tls_identity() {
    // Made on first use and kept for the whole process, so all servers in it share one identity.
    // The language makes concurrent first calls wait for the one initialization.
    static const TlsIdentity identity = [] {
      PairingCertificates made = make_pairing_certificates();
      return TlsIdentity{made.root_certificate, made.root_private_key};
    }();
    return identity;
  }

  // A plain function pointer, so the change passed in cannot capture anything.
  void count(void (*change)(SigningServerCounters&)) {
    std::lock_guard lock(mutex);
    change(counters);
  }
};

SigningServer::SigningServer(SigningServerOptions options) : state_(std::make_shared<State>()) {
  auto address = parse_host_port(options.address);
  if (!address) throw std::invalid_argument("signing server: an address is HOST:PORT, not " + options.address);
  TcpListener listener = listen_tcp(*address);
  // Taken from the listener, not the options, so that a requested port 0 shows as the port really
  // bound.
  address_ = listener.address.text();
  state_->key = options.signing_key;
  // Zero or a negative timeout is replaced by ten seconds.
  state_->read_timeout = options.read_timeout.count() > 0 ? options.read_timeout : std::chrono::seconds(10);
  state_->listen_fd = listener.fd;
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, when all that the loop reads without a lock is set. It holds a raw pointer to
  // State, which is valid because the destructor's stop() joins the thread.
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

SigningServer::~SigningServer() { stop(); }

void SigningServer::stop() {
  // After the first stop the thread is no longer joinable, so a repeated call, such as the
  // destructor's, does nothing.
  if (!state_->accept_thread.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof one);
  // Once this returns no new connection can be added, so the set walked below is complete.
  state_->accept_thread.join();
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (const auto& connection : state_->connections) connection->shut_down();
  }
  // Joined without the mutex, because each connection thread takes it to remove itself before
  // ending. The descriptors are closed after that.
  state_->threads.join_all();
  ::close(state_->listen_fd);
  ::close(state_->wake_fd);
}

void SigningServer::set_refusing(bool refusing) {
  std::lock_guard lock(state_->mutex);
  state_->refusing = refusing;
}

SigningServerCounters SigningServer::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

std::vector<PersonalizationTicket> SigningServer::issued() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller's list does not change as more tickets are issued.
  return state_->issued;
}

std::vector<std::string> SigningServer::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

}  // namespace fake_iphone
