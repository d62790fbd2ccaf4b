#include "velorin/platform/windows/page_server.h"

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "velorin/base/file_io.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"
#include "velorin/platform/page_files.h"

namespace velorin::platform::windows {
namespace {

const log::Logger logger("velorin");

// When a head does not end within this size the read fails, and the connection is dropped without
// an answer.
constexpr std::size_t MAX_HEAD = 16 * 1024;
// Covers a connection from its accept until the response is written, not only the read.
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

// The empty content type marks an answer without a body, for which page_response_text writes a
// Content-Length of 0.
PageAnswer error_answer(int status) { return PageAnswer{status, {}, {}, 0}; }

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

// The value of the header `name` (any letter case), trimmed; nullopt when absent or given twice.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // The search starts at the first line break, which skips the request line.
  std::optional<std::string> found;
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = line.find(':');
    // Only the header's side is lowered, so callers must pass `name` in lower case.
    if (colon != std::string_view::npos && utf8::ascii_lower(std::string(line.substr(0, colon))) == name) {
      // Of two Host lines neither can be preferred, so the caller sees none and answers 403.
      if (found) return std::nullopt;
      found = std::string(utf8::trim_ascii(line.substr(colon + 1)));
    }
    start = end;
  }
  return found;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  // The error code keeps a missing or unreadable path from throwing; folders are turned down here
  // as well.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::uint16_t> remembered_port(const std::optional<std::filesystem::path>& port_file) {
  if (!port_file) return std::nullopt;
  auto text = read_file(*port_file);
  if (!text) return std::nullopt;
  std::string_view digits = utf8::trim_ascii(*text);
  // Five digits cannot overflow the value: "99999" still fits and is refused by the range check
  // below.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // A stored 0 would ask the system for any port instead of naming one. "8123" followed by a line
  // break is trimmed and passes.
  if (value < 1024 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

PageAnswer answer_page_request(std::string_view head, const std::filesystem::path& static_dir, std::string_view token,
                               std::uint16_t port) {
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  std::size_t first = request_line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  // "GET /k/index.html HTTP/1.1" has its spaces at 3 and 17, so the target is the 13 characters
  // from 4. A line with fewer than two spaces is refused.
  if (second == std::string_view::npos) return error_answer(400);
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return error_answer(400);
  if (method != "GET" && method != "HEAD") return error_answer(405);
  // Only requests made for this server by name: a site whose name was made to point at
  // 127.0.0.1 sends its own name here.
  auto host = header_value(head, "host");
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) return error_answer(403);
  std::string prefix = "/" + std::string(token) + "/";
  // An empty token would make the prefix "//", so it matches nothing. A wrong token gets the same
  // 404 as a missing file and does not show which of the two it was.
  if (token.empty() || target.substr(0, prefix.size()) != prefix) return error_answer(404);
  auto file = page_file_for_uri(static_dir, page_uri(target.substr(prefix.size())));
  if (!file) return error_answer(404);
  auto body = read_file(*file);
  if (!body) return error_answer(404);
  PageAnswer answer;
  answer.content_type = mime_type_for(*file);
  if (is_text_type(answer.content_type)) answer.content_type += "; charset=utf-8";
  // Taken before the body is moved out, and for HEAD too, which reports the length a GET would
  // send.
  answer.content_length = body->size();
  if (method == "GET") answer.body = std::move(*body);
  return answer;
}

std::string page_response_text(const PageAnswer& answer, const std::string& content_policy) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(answer.content_type.empty() ? 0 : answer.content_length) + "\r\n";
  if (!content_policy.empty()) text += "Content-Security-Policy: " + content_policy + "\r\n";
  // `Connection: close` tells the browser what serve() does: one answer, then the socket closes.
  // The blank line at the end separates the headers from the body.
  text += "X-Content-Type-Options: nosniff\r\n"
          "Referrer-Policy: no-referrer\r\n"
          "Cache-Control: no-store\r\n"
          "Connection: close\r\n\r\n";
  text += answer.body;
  return text;
}

// The order of io and acceptor matters: the acceptor is built on io and has to be destroyed before
// it.
struct PageServer::Impl {
  std::filesystem::path static_dir;
  std::string content_policy;
  std::string token;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  bool listen_on(std::uint16_t wanted, std::error_code& ec) {
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), wanted);
    // A failed try at the remembered port can leave the acceptor open, and it must be closed
    // before it can be opened again for another port.
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
#ifdef _WIN32
    // No other socket may take the port while it is ours (Windows lets a socket with
    // SO_REUSEADDR bind over another's port otherwise).
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    // Has to come between open and bind, as it is too late once the port is bound.
    acceptor.set_option(exclusive(true), ec);
    if (ec) return false;
#endif
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    // For a `wanted` of 0 the system picks the port, so the real number is read back.
    port = acceptor.local_endpoint().port();
    return true;
  }

  // Each completed accept queues the next one. This chain also keeps io.run() from returning for
  // lack of work while no client is connected.
  void accept() {
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      // A closed acceptor ends the chain; after other errors this connection is skipped and
      // accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) serve(std::move(socket));
      accept();
    });
  }

  // The handlers hold the Connection by shared pointer, so its socket, buffer and response live
  // until the last of them is gone.
  void serve(asio::ip::tcp::socket socket) {
    struct Connection {
      asio::ip::tcp::socket socket;
      asio::streambuf buffer;
      asio::steady_timer timer;
      std::string response;
      // The timer takes its executor from the member socket, which must therefore stay declared
      // before it.
      Connection(asio::ip::tcp::socket s, std::size_t max)
          : socket(std::move(s)), buffer(max), timer(socket.get_executor()) {}
    };
    auto connection = std::make_shared<Connection>(std::move(socket), MAX_HEAD);
    connection->timer.expires_after(REQUEST_TIMEOUT);
    connection->timer.async_wait([connection](std::error_code ec) {
      // No error means the time ran out, not that the timer was cancelled. Closing the socket
      // makes the pending read or write end with an error.
      if (!ec) connection->socket.close(ec);
    });
    asio::async_read_until(connection->socket, connection->buffer, "\r\n\r\n",
                           [this, connection](std::error_code ec, std::size_t size) {
                             if (ec) {
                               // Otherwise the timer's handler would keep the connection and its
                               // open socket until the ten seconds are over.
                               connection->timer.cancel();
                               return;
                             }
                             // The read may have taken in bytes after the blank line; `size`
                             // counts up to and including it, so the head is cut there.
                             std::string head(asio::buffers_begin(connection->buffer.data()),
                                              asio::buffers_begin(connection->buffer.data()) + size);
                             PageAnswer answer = answer_page_request(head, static_dir, token, port);
                             connection->response = page_response_text(answer, content_policy);
                             // asio::buffer only points at the text, so the response is kept in
                             // the connection until the write has ended.
                             asio::async_write(connection->socket, asio::buffer(connection->response),
                                               [connection](std::error_code, std::size_t) {
                                                 std::error_code ignored;
                                                 connection->timer.cancel();
                                                 connection->socket.shutdown(asio::socket_base::shutdown_both, ignored);
                                                 connection->socket.close(ignored);
                                               });
                           });
  }
};

PageServer::PageServer(std::filesystem::path static_dir, std::string content_policy, std::string token,
                       const std::optional<std::filesystem::path>& port_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->static_dir = std::move(static_dir);
  impl_->content_policy = std::move(content_policy);
  impl_->token = std::move(token);
  std::error_code ec;
  auto remembered = remembered_port(port_file);
  bool listening = remembered && impl_->listen_on(*remembered, ec);
  if (!listening) {
    if (remembered) logger.info("The page's port {} is taken; the page gets a new one", *remembered);
    ec.clear();
    // Port 0 lets the system choose, so a failure here is not about one taken port and is passed
    // to the caller.
    if (!impl_->listen_on(0, ec)) throw std::system_error(ec, "the page server cannot listen on 127.0.0.1");
    if (port_file && impl_->port != remembered.value_or(0)) {
      std::error_code write_error;
      std::filesystem::create_directories(port_file->parent_path(), write_error);
      // A port that cannot be stored only costs the next run its unchanged origin, so the server
      // carries on.
      try {
        write_file_atomically(*port_file, std::to_string(impl_->port) + "\n");
      } catch (const std::exception& e) {
        logger.warning("Could not keep the page's port: {}", e.what());
      }
    }
  }
  // Queued before the thread starts, because io.run() returns at once when it has nothing to wait
  // for.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

PageServer::~PageServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // Open connections are not waited for: run() returns after the handler in progress. The join has
  // to come before impl_ is destroyed, since the thread works on it through a plain pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t PageServer::port() const { return impl_->port; }
std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string PageServer::prefix() const { return "/" + impl_->token + "/"; }
std::string PageServer::url(std::string_view relative_path) const {
  return origin() + prefix() + std::string(relative_path);
}

}  // namespace velorin::platform::windows
