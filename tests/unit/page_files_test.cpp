/*
 * Checks, mostly row by row, the functions that choose the file for a page address, its MIME type,
 * the fate of a navigation and the image origins in the content policy. A row pairs an input with
 * its expected answer, and a failed row prints its input, so it names itself. The tests create no
 * files, so the mapping has to work on paths that need not exist. The helpers meet in two places:
 * a MIME type is passed on to the text check, and the origin taken from a tile address also
 * appears inside the policy.
 */
#include <gtest/gtest.h>

#include "velorin/platform/page_files.h"

using namespace velorin::platform;
namespace fs = std::filesystem;

// Escapes count as what they decode to: `%2E%2E%2Fsecret.txt` is `../secret.txt`, so looking for
// `..` in the raw address would miss it. A `..` is refused, not resolved: even `js/..`, which ends
// at the folder itself, gives nothing. Query and fragment are dropped, and scheme and host match
// in either case.
TEST(PageFiles, AddressesMapToFilesInsideTheStaticFolder) {
  const fs::path root = "/opt/velorin/static";
  struct Case {
    const char* uri;
    const char* want;  // relative to root; nullptr: refused
  } cases[] = {
      {"velorin://app/index.html", "index.html"},
      {"velorin://app/", "index.html"},
      {"velorin://app", "index.html"},
      {"velorin://app/?x=1#top", "index.html"},
      {"velorin://app/js/main.js?v=3", "js/main.js"},
      {"velorin://app/vendor/leaflet/leaflet.css#x", "vendor/leaflet/leaflet.css"},
      {"VELORIN://APP/css/app.css", "css/app.css"},
      {"velorin://app/img/my%20pin.svg", "img/my pin.svg"},
      {"velorin://app/./js//a.js", "js/a.js"},
      {"velorin://app/%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      // Attempts to leave the folder, in every spelling.
      {"velorin://app/../secret.txt", nullptr},
      {"velorin://app/js/../../secret.txt", nullptr},
      {"velorin://app/%2e%2e/secret.txt", nullptr},
      {"velorin://app/%2E%2E%2Fsecret.txt", nullptr},
      {"velorin://app/js/..", nullptr},
      {"velorin://app/..%5Csecret.txt", nullptr},
      {"velorin://app/a\\b.txt", nullptr},
      {"velorin://app/a%00.html", nullptr},
      {"velorin://app/bad%zzescape", nullptr},
      {"velorin://app/truncated%4", nullptr},
      // Not our address.
      {"velorin://other/index.html", nullptr},
      {"velorin://application/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = page_file_for_uri(root, c.uri);
    if (c.want) {
      // Has to be an ASSERT: the next line dereferences `got`, which is undefined for an empty
      // optional.
      ASSERT_TRUE(got.has_value()) << c.uri;
      EXPECT_EQ(*got, root / c.want) << c.uri;
    } else {
      EXPECT_FALSE(got.has_value()) << c.uri << " gave " << got.value_or("").string();
    }
  }
}

TEST(PageFiles, AbsolutePathsInTheAddressStayInsideTheFolder) {
  // "//etc/passwd" must not become the root's /etc/passwd.
  auto got = page_file_for_uri("/srv/static", "velorin://app//etc/passwd");
  // Joining with std::filesystem, `root / "/etc/passwd"` throws the root away on POSIX, so the
  // leading slashes must be gone before the join. What remains, `etc/passwd`, lands under
  // /srv/static.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, fs::path("/srv/static/etc/passwd"));
}

TEST(PageFiles, PageAddresses) {
  EXPECT_EQ(page_uri("index.html"), "velorin://app/index.html");
  EXPECT_TRUE(is_page_uri("velorin://app/index.html"));
  EXPECT_TRUE(is_page_uri("velorin://app"));
  EXPECT_FALSE(is_page_uri("velorin://app.evil.test/index.html"));
  EXPECT_FALSE(is_page_uri("velorin://apps/"));
  EXPECT_FALSE(is_page_uri("https://velorin.app/"));
  EXPECT_FALSE(is_page_uri("about:blank"));
}

// The last extension decides, in either case: `leaflet.js.map` is JSON and not script, and
// `archive.tar.gz` falls to the octet-stream default, as does a name with no extension.
TEST(PageFiles, MimeTypesByExtension) {
  struct Case {
    const char* file;
    const char* want;
    bool text;
  } cases[] = {
      {"index.html", "text/html", true},
      {"INDEX.HTM", "text/html", true},
      {"app.css", "text/css", true},
      {"main.js", "text/javascript", true},
      {"module.mjs", "text/javascript", true},
      {"data.json", "application/json", true},
      {"leaflet.js.map", "application/json", true},
      {"pin.svg", "image/svg+xml", true},
      {"marker-icon.png", "image/png", false},
      {"Photo.JPG", "image/jpeg", false},
      {"a.jpeg", "image/jpeg", false},
      {"a.gif", "image/gif", false},
      {"a.webp", "image/webp", false},
      {"Velorin.ico", "image/x-icon", false},
      {"font.woff2", "font/woff2", false},
      {"font.woff", "font/woff", false},
      {"font.ttf", "font/ttf", false},
      {"route.gpx", "application/gpx+xml", true},
      {"README", "application/octet-stream", false},
      {"archive.tar.gz", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_for(c.file), c.want) << c.file;
    // Fed with the computed type, so both functions must agree. The `text/` prefix alone is not
    // enough: JSON, SVG and GPX count as text too.
    EXPECT_EQ(is_text_type(mime_type_for(c.file)), c.text) << c.file;
  }
}

TEST(PageFiles, TheWindowShowsOnlyItsOwnPage) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    // The same https address gives OpenInBrowser with `by_user` and Refuse without it.
    // `new_window` matters for the window's own page, which is refused there even when the user
    // asked.
    bool new_window, by_user;
    V want;
  } cases[] = {
      {"velorin://app/index.html", false, false, V::Show},
      {"velorin://app/index.html#map", false, true, V::Show},
      {"about:blank", false, false, V::Show},
      {"velorin://app/index.html", true, true, V::Refuse},
      {"https://www.openstreetmap.org/copyright", false, true, V::OpenInBrowser},
      {"https://www.openstreetmap.org/copyright", true, true, V::OpenInBrowser},
      {"HTTP://leafletjs.com", false, true, V::OpenInBrowser},
      {"https://evil.test/", false, false, V::Refuse},
      {"https://evil.test/", true, false, V::Refuse},
      {"file:///etc/passwd", false, true, V::Refuse},
      {"javascript:alert(1)", false, true, V::Refuse},
      {"data:text/html,<b>x</b>", false, true, V::Refuse},
      {"velorin://other/index.html", false, true, V::Refuse},
      {"httpsx://example.test/", false, true, V::Refuse},
      {"", false, true, V::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window, c.by_user), c.want)
        << c.uri << " new_window=" << c.new_window << " by_user=" << c.by_user;
  }
}

// An origin is scheme, host and port: path and query go, so the `key=abc` row leaves no key in the
// policy. `{s}` becomes `*`, but `{z}` in the host yields nothing. A semicolon ends a directive in
// a content policy, so a host carrying one must never be copied in.
TEST(PageFiles, TheContentPolicyAllowsImagesFromTheConfiguredTileOriginOnly) {
  struct Case {
    const char* tiles;
    const char* origin;  // "": nothing added
  } cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org"},
      {"HTTP://127.0.0.1:41234/tiles/{z}/{x}/{y}.png", "http://127.0.0.1:41234"},
      {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
      {"https://api.maptiler.com/maps/streets/{z}/{x}/{y}.png?key=abc", "https://api.maptiler.com"},
      {"", ""},
      {"/tiles/{z}/{x}/{y}.png", ""},
      {"ftp://tiles.example.org/{z}.png", ""},
      {"https://user@tiles.example.org/{z}.png", ""},
      {"https://tiles.example.org; script-src *", ""},
      {"https://*/{z}.png", ""},
      {"https://tiles.example.org:/{z}.png", ""},
      {"https://tiles.example.org:80a/{z}.png", ""},
      {"https://{z}.example.org/{x}.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tile_origin(c.tiles), c.origin) << c.tiles;
  EXPECT_EQ(page_content_policy("http://127.0.0.1:41234/tiles/{z}/{x}/{y}.png"),
            "default-src 'self'; img-src 'self' http://127.0.0.1:41234; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  // With no usable origin the image rule shrinks to `'self'` and the other directives stay as they
  // were.
  EXPECT_EQ(page_content_policy("javascript:alert(1)"),
            "default-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'");
}
