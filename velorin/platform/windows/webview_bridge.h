#pragma once
// The page's bridge on the webview library: one bound function that a small shim script
// gives the page as the message handler the bridge script expects, so the page's
// velorin.call(method, path, body) is the same on every system. The shim talks to the
// program with [token, kind, payload]:
//   "call"    payload is the JSON text of {method, path, body}; answered with the JSON
//             text of the reply envelope, as a string
//   "open"    payload is the address of a link the user followed: opened in the browser
//   "loading" / "ready"  the page has begun loading / has loaded
// The token is a secret of this run that only the shim of the program's own page holds:
// a call without it (any other page the web view might show) is refused unread.
//
// Bound calls arrive on the event loop's thread; a "call" runs on the bridge threads
// (page_bridge.h) and is answered from there (the library queues the answer on the loop).
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "velorin/platform/page_bridge.h"
#include "velorin/platform/window_shell.h"
#include "velorin/platform/windows/webview_api.h"

namespace velorin::platform::windows {

// The name of the bound function. The shim takes it off the page's global object.
inline constexpr const char* BRIDGE_BINDING = "__velorin_bridge";

inline constexpr std::size_t BRIDGE_THREADS = 6;
inline constexpr std::size_t BRIDGE_MOVEMENT_THREADS = 2;

// The scripts run at the start of every document: the shim for the page at `page_origin`
// (e.g. "http://127.0.0.1:49152") under `page_prefix` (e.g. "/3f.../"), then the bridge
// script, then (unless `text_select`) the style that turns text selection off. On any
// other page the shim hands nothing over. Outside `debug` the web view's own context menu
// is kept off the page (its own menus still open).
std::string bridge_scripts(const std::string& token, const std::string& page_origin, const std::string& page_prefix,
                           bool text_select, bool debug);

class WebviewBridge {
 public:
  struct Hooks {
    std::function<void()> loading;                       // loop thread
    std::function<void()> ready;                         // loop thread
    std::function<void(const std::string& url)> open;    // loop thread; a web address the user followed
  };

  // `api` and `w` must outlive the bridge; stop() before the instance is destroyed.
  WebviewBridge(const WebviewApi& api, webview_t w, BridgeCall call, std::string token, Hooks hooks);
  ~WebviewBridge();
  WebviewBridge(const WebviewBridge&) = delete;
  WebviewBridge& operator=(const WebviewBridge&) = delete;

  // Binds the function and adds the scripts. Loop thread, before the page loads. Throws
  // WindowFailure when the library refuses the binding.
  void install(const std::string& scripts);

  // One bound call (what the library's callback hands over). Loop thread.
  void receive(const char* id, const char* request);

  // Waits for the calls running and drops the rest; later calls are refused. Any thread
  // but the bridge's own; idempotent.
  void stop();

 private:
  static void on_bound_call(const char* id, const char* request, void* self);
  void answer(const std::string& id, int status, const std::string& result_json);

  const WebviewApi& api_;
  webview_t webview_;
  BridgeCall call_;
  std::string token_;
  Hooks hooks_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<BridgeLanes> lanes_;
};

}  // namespace velorin::platform::windows
