#include "velorin/platform/page_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "velorin/base/utf8.h"

namespace velorin::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. An escape cut
// short, such as "%4" at the end, or one with other characters than hex digits makes the whole
// text fail.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "velorin://app" in any letter case, then the rest of the address.
std::optional<std::string_view> after_origin(std::string_view uri) {
  // Compared with the lowercased address, so PAGE_SCHEME and PAGE_HOST must themselves be lower
  // case.
  std::string origin = std::string(PAGE_SCHEME) + "://" + PAGE_HOST;
  if (uri.size() < origin.size() || utf8::ascii_lower(uri.substr(0, origin.size())) != origin) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest;
}

}  // namespace

// The path is appended as it stands, so a "?", "#" or "%" in a file name must already be
// percent-encoded, or page_file_for_uri will read it as syntax.
std::string page_uri(std::string_view relative_path) {
  return std::string(PAGE_SCHEME) + "://" + PAGE_HOST + "/" + std::string(relative_path);
}

bool is_page_uri(std::string_view uri) { return after_origin(uri).has_value(); }

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool by_user) {
  bool ours = is_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
  // Our own pages are shown in the existing view only; a request for a new window is refused even
  // for them.
  if (ours) return new_window ? NavigationVerdict::Refuse : NavigationVerdict::Show;
  std::string scheme = utf8::ascii_lower(uri.substr(0, uri.find(':')));
  // Without a colon, find gives npos and `scheme` is the whole text, hence the separate test for
  // the colon. "https:foo" fails on the missing "://".
  bool web = uri.find(':') != std::string_view::npos && (scheme == "https" || scheme == "http") &&
             uri.substr(scheme.size(), 3) == "://";
  return web && by_user ? NavigationVerdict::OpenInBrowser : NavigationVerdict::Refuse;
}

std::optional<std::filesystem::path> page_file_for_uri(const std::filesystem::path& static_dir, std::string_view uri) {
  auto rest = after_origin(uri);
  if (!rest) return std::nullopt;
  // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the file
  // name instead of starting a query.
  std::string_view raw = rest->substr(0, rest->find_first_of("?#"));
  auto decoded = percent_decode(raw);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;

  std::filesystem::path file = static_dir;
  bool any = false;
  size_t start = 0;
  while (start <= decoded->size()) {
    size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    std::string_view segment(decoded->data() + start, end - start);
    // Tested on decoded text, so "%2e%2e" is caught, and an escaped slash "%2F" has already split
    // the segments. Empty segments and "." are skipped: "/a//./b.js" gives a/b.js under the static
    // folder.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      file /= std::string(segment);
      any = true;
    }
    start = end + 1;
  }
  // Only a path with no real segment gets the index page; "/css/" maps to the folder css itself.
  if (!any) file /= "index.html";
  return file;
}

std::string mime_type_for(const std::filesystem::path& file) {
  // The array size must equal the number of rows. A larger one would leave null names at the end,
  // which the comparison below would read.
  static const std::array<std::pair<const char*, const char*>, 24> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
      {".gpx", "application/gpx+xml"},
      {".csv", "text/csv"},
      {".webmanifest", "application/manifest+json"},
  }};
  std::string ext = utf8::ascii_lower(file.extension().string());
  auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return ext == t.first; });
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_text_type(std::string_view mime_type) {
  // Expects the bare lower-case type as mime_type_for gives it. Outside text/ the match is exact,
  // so an added charset parameter would make it fail.
  if (mime_type.substr(0, 5) == "text/") return true;
  for (std::string_view t : {"application/json", "image/svg+xml", "application/xml", "application/gpx+xml",
                             "application/manifest+json"}) {
    if (mime_type == t) return true;
  }
  return false;
}

std::string tile_origin(std::string_view tile_template) {
  std::string lower = utf8::ascii_lower(std::string(tile_template));
  std::string scheme;
  for (const char* s : {"https://", "http://"}) {
    if (lower.rfind(s, 0) == 0) scheme = s;
  }
  if (scheme.empty()) return {};
  std::string_view rest = std::string_view(lower).substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    // Five digits suffice for the highest port, 65535. An address with a user name and password
    // also ends here or at the digit test, because what follows its first colon is no port.
    if (port.empty() || port.size() > 5) return {};
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return {};
    }
  }
  // Refused before "{s}" is replaced, so a "*" in the finished host can only come from the server
  // label.
  if (authority.find('*') != std::string_view::npos) return {};
  std::string host(authority);
  // The server label of templates such as https://{s}.tile.example.org/{z}/{x}/{y}.png.
  if (host.rfind("{s}.", 0) == 0) host.replace(0, 3, "*");
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return {};
  // Letters, digits, "-" and "." only: a space or ";" would otherwise end the source or the
  // directive in the policy this text is put into. Other placeholders fail here on their braces.
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || (c == '*' && i == 0);
    if (!ok) return {};
  }
  std::string origin = scheme + host;
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

std::string page_content_policy(std::string_view tile_template) {
  std::string images = "'self'";
  if (std::string origin = tile_origin(tile_template); !origin.empty()) images += " " + origin;
  return "default-src 'self'; img-src " + images + "; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace velorin::platform
