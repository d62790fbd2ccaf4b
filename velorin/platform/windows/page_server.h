#pragma once
// How the WebView2 window gets its page: a small HTTP server on the loopback interface
// that serves the static folder's files, and nothing else, under a secret path of this
// run: http://127.0.0.1:<port>/<token>/index.html. It takes no commands (those go through
// the bound bridge function), answers only GET and HEAD, only for its own host name (so a
// web site cannot reach it through a rebound name), and serves every file with the page's
// content policy, no caching and no referrer, so the secret never leaves in a request to a
// tile server.
//
// The port is the one remembered from the last run when it is free, so the page's origin,
// and with it the page's local storage, stays the same from run to run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velorin::platform::windows {

// What the server answers to one request.
struct PageAnswer {
  int status = 200;
  std::string content_type;    // empty for answers without a body of their own
  std::string body;            // empty for HEAD
  std::size_t content_length = 0;
};

// The answer to the request whose head (request line and header lines) is `head`, for a
// server at 127.0.0.1:`port` whose files are under /`token`/ in `static_dir`. Pure but for
// reading the file.
PageAnswer answer_page_request(std::string_view head, const std::filesystem::path& static_dir, std::string_view token,
                               std::uint16_t port);

// The whole response: status line, headers (with `content_policy` on every answer) and body.
std::string page_response_text(const PageAnswer& answer, const std::string& content_policy);

class PageServer {
 public:
  // Listens at once on 127.0.0.1: the port in `port_file` when it is free, otherwise one the
  // system picks, written back to `port_file` (no file: none is kept). Throws
  // std::system_error when it cannot listen at all.
  PageServer(std::filesystem::path static_dir, std::string content_policy, std::string token,
             const std::optional<std::filesystem::path>& port_file);
  // Stops listening and ends the server's thread.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::string prefix() const;  // "/<token>/"
  // The address of a page file, e.g. url("index.html").
  std::string url(std::string_view relative_path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::platform::windows
