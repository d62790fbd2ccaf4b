#pragma once
// The one HTTP client of Velorin: a blocking GET whose reply must be JSON (routing,
// address search, IP location and place information), a plain POST (the developer image
// signing request), and a download streamed to a file under a size cap (developer images).
//
// Any thread may call it, several at once; each call has a curl handle to itself, and
// connections are kept open between calls so that the next request to the same server
// skips connecting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/base/json.h"

namespace velorin::http {

// A reply body larger than this is refused rather than held in memory.
inline constexpr std::size_t MAX_REPLY_BYTES = 32u * 1024u * 1024u;
// A reply nested deeper than MAX_JSON_DEPTH (json_text.h) is refused.

// A failed request; what() is a short readable description ("HTTP status 503",
// "the reply is not JSON", "no progress for 9 s", ...).
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server that answered with a status outside 200..299: what() is "HTTP status <n>";
// the answer's body comes along (capped as every reply is), for a server that says why in
// it.
class HttpStatusError : public RequestError {
 public:
  HttpStatusError(long status, std::string body);
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string body_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct GetOptions {
  Headers headers;
  // The request ends when nothing arrives for this long, while connecting or while
  // waiting for and reading the reply.
  std::chrono::milliseconds no_progress_timeout{9000};
  // The whole request, connecting through the last byte of the reply, ends after this
  // long, so a server that trickles a byte at a time cannot hold a call forever.
  std::chrono::milliseconds deadline{9000};
  std::size_t max_reply_bytes = MAX_REPLY_BYTES;
};

// GETs `url` (http or https only; redirects followed), requires a final status of
// 200..299 and parses the UTF-8 body as JSON. Throws RequestError on any failure, and
// without a request while the configuration pauses web services (config.h).
json get_json(const std::string& url, const GetOptions& options);

// The same, with the headers every look-up of Velorin sends: "User-Agent: <user_agent>"
// and "Accept: application/json", and `timeout` as both the no-progress limit and the
// deadline of the whole request.
json get_json(const std::string& url, const std::string& user_agent, std::chrono::milliseconds timeout);

// The User-Agent of every request Velorin makes: "Velorin-PC/<version> (+<contact>)",
// the contact being the product's web address (the "product_web" service setting), as
// Nominatim's usage policy asks.
std::string user_agent();

// POSTs `body` to `url` (http or https only; redirects followed) with options.headers
// (which name the body's Content-Type), requires a final status of 200..299 and returns
// the reply body as it came. Throws RequestError on any failure (HttpStatusError for an
// answer with another status).
std::string post_text(const std::string& url, const std::string& body, const GetOptions& options);

struct DownloadOptions {
  Headers headers;
  // As for GetOptions: nothing arriving for this long, or the whole download taking this
  // long, ends it.
  std::chrono::milliseconds no_progress_timeout{20000};
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};
  // The most bytes the file may have. A larger announced size is refused before a byte is
  // written; a reply that goes on past it is cut off there.
  std::uint64_t max_bytes = MAX_REPLY_BYTES;
  // Bytes written so far and the announced size; called on the calling thread as the
  // bytes arrive.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // Asked several times a second; true ends the download.
  std::function<bool()> cancelled;
};

// GETs `url` (http or https only; redirects followed) into `destination`, streaming the
// body to a file beside it ("<name>.part", owner-only) that replaces the destination only
// when the transfer is complete: a 2xx status, not a web page (text/html), the size
// announced, not empty, within max_bytes, and exactly that many bytes arrived and written
// to the disk. The destination's folder must exist. On any failure the partial file is
// removed and RequestError thrown with the reason ("the server sent more than 4 KiB").
// Nothing downloaded is run. Not while the configuration pauses web services.
void download_file(const std::string& url, const std::filesystem::path& destination, const DownloadOptions& options);

// "64 bytes", "4 KiB", "128 MiB", "2.5 GiB": a size in a sentence.
std::string byte_size_text(std::uint64_t bytes);

// Closes the connections kept open for later requests; for tests that stop a server.
void drop_idle_connections();

// Percent-encodes UTF-8 text for a URL: ASCII letters, digits and "_.-~/" stay, every
// other byte becomes %XX with upper-case hex digits (a space becomes %20).
std::string percent_encode(std::string_view text);

// The same for one path segment: "/" becomes %2F too.
std::string percent_encode_segment(std::string_view text);

}  // namespace velorin::http
