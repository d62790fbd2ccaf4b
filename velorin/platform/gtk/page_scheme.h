#pragma once
// The velorin:// scheme in the web view: every request for velorin://app/<path> is answered
// with that file of the static folder, or 404 "Not found" for an address that is not one of
// ours, leaves the folder or names no file. Nothing listens on a port. Main thread.
#include <filesystem>

#include <webkit2/webkit2.h>

namespace velorin::platform::gtk {

// Registers the scheme on `context` (marked secure and CORS-enabled) to serve `static_dir`.
void register_page_scheme(WebKitWebContext* context, std::filesystem::path static_dir);

}  // namespace velorin::platform::gtk
