/*
 * Refuses risky characters first, then has libcurl parse a copy of the text and lowers the two
 * parts it gives back. Smart pointers own the handle and libcurl's strings, so the early returns
 * free them.
 */
#include "velorin/base/web_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "velorin/base/utf8.h"

namespace velorin {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, TextDeleter> text(raw);
  return std::string(text.get());
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
  const bool unsafe = std::any_of(text.begin(), text.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F || c == '\\';
  });
  if (unsafe || text.empty()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);  // no NUL inside: checked above
  // With no flags libcurl neither guesses nor defaults a scheme, so "example.com" alone is
  // refused.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = part(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return WebUrl{utf8::ascii_lower(*scheme), utf8::ascii_lower(*host)};
}

}  // namespace velorin
