/*
 * Answers the page scheme's requests from a static folder, inside the process. Registration hands
 * WebKit a heap copy of the folder's path, which on_request passes to serve_file for each request.
 * A missing file is answered as a normal response with status 404, so every path through
 * serve_file finishes the request.
 */
#include "velorin/platform/gtk/page_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "velorin/base/file_io.h"
#include "velorin/platform/gtk/glib_handles.h"
#include "velorin/platform/page_files.h"

namespace velorin::platform::gtk {
namespace {

using HeadersPtr = Owned<SoupMessageHeaders, soup_message_headers_unref>;

void serve_file(WebKitURISchemeRequest* request, const std::filesystem::path& static_dir) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = page_file_for_uri(static_dir, uri ? uri : "");
  std::optional<std::string> body;
  std::error_code ec;
  // The error code overload reports a failed lookup as false instead of throwing through WebKit's
  // C code. A folder is no regular file, so it ends as 404 too.
  if (file && std::filesystem::is_regular_file(*file, ec)) body = read_file(*file);

  int status = 200;
  std::string mime;
  if (body) {
    // `file` can be dereferenced here because a body is read only when it holds a path.
    mime = mime_type_for(*file);
  } else {
    status = 404;
    mime = "text/plain";
    body = "Not found";
  }
  // g_bytes_new copies the body, and the stream keeps its own reference to the bytes, so WebKit
  // can go on reading after this function's locals are gone.
  GBytesPtr bytes(g_bytes_new(body->data(), body->size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  HeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // When is_text_type accepts it, "text/plain" becomes "text/plain; charset=utf-8"; other types go
  // out unchanged.
  std::string content_type = is_text_type(mime) ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers.get(), "Content-Type", content_type.c_str());
  soup_message_headers_append(headers.get(), "Cache-Control", "no-cache");
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer static_dir) {
  serve_file(request, *static_cast<const std::filesystem::path*>(static_dir));
}

// The folder belongs to the scheme's handler from registration until the context lets it go.
void free_static_dir(gpointer static_dir) {
  std::unique_ptr<std::filesystem::path> owned(static_cast<std::filesystem::path*>(static_dir));
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::filesystem::path static_dir) {
  // The handler outlives this call, so the path needs a heap copy that free_static_dir later
  // deletes.
  auto folder = std::make_unique<std::filesystem::path>(std::move(static_dir));
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, on_request, folder.release(), free_static_dir);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
}

}  // namespace velorin::platform::gtk
