#pragma once
// Web addresses taken apart by libcurl's URL parser, for checks on where a link leads.
#include <optional>
#include <string>
#include <string_view>

namespace velorin {

struct WebUrl {
  std::string scheme;  // lower-case
  std::string host;    // lower-case; an IPv6 address in its brackets
};

// The scheme and host of an absolute URL. Nothing (nullopt) for text holding a control
// character (NUL included), white space or a backslash, which browsers and parsers read
// differently, for text the parser does not accept, and for a URL without a host.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace velorin
