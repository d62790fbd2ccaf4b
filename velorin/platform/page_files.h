#pragma once
// How the window serves its page: every file of the static folder under the program's own
// address velorin://app/<path>, without any listener. Only files inside the static folder
// are reachable; a path that tries to leave it maps to nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::platform {

inline constexpr const char* PAGE_SCHEME = "velorin";
inline constexpr const char* PAGE_HOST = "app";

// "velorin://app/" followed by the page's relative path, e.g. page_uri("index.html").
std::string page_uri(std::string_view relative_path);

// True for addresses of the program's own pages (velorin://app/...).
bool is_page_uri(std::string_view uri);

// The file for an address of velorin://app/, or nullopt when the address is not one of
// ours or its path is unsafe: ".." segments, backslashes, NUL or bad percent escapes.
// The path's percent escapes are decoded; query and fragment are ignored; "/" maps to
// index.html. Whether the file exists is the caller's business.
std::optional<std::filesystem::path> page_file_for_uri(const std::filesystem::path& static_dir, std::string_view uri);

// What the window does with a navigation: it shows only the program's own page (and the
// empty frames it may make); a web link the user followed opens in the desktop's browser;
// everything else is refused, so no other page ever gets the bridge.
enum class NavigationVerdict { Show, OpenInBrowser, Refuse };
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool by_user);

// The content security policy the window serves with its page: scripts, styles and
// everything else from the page's own files only, and images also from the origin of the
// map's tile address template (its "{s}" server label becoming "*."). A template that is
// not a plain http(s) address adds nothing.
std::string page_content_policy(std::string_view tile_template);

// The origin a tile address template allows, e.g. "https://tile.openstreetmap.org" or
// "https://*.tile.example.org"; empty when the template is not a plain http(s) address.
std::string tile_origin(std::string_view tile_template);

// The MIME type of a page file by its extension (any letter case); text types carry no
// charset. Unknown extensions give "application/octet-stream".
std::string mime_type_for(const std::filesystem::path& file);

// True for the types the page reads as text (HTML, CSS, scripts, JSON, SVG, ...), which
// are served as UTF-8.
bool is_text_type(std::string_view mime_type);

}  // namespace velorin::platform
