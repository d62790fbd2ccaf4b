#pragma once
// The page's bridge inside the web view: a user content manager that injects the bridge
// script (and, unless the page's text may be selected, the style that turns selection
// off) and receives the page's calls as script messages with reply. Each call runs on one
// of the bridge threads of its lane (page_bridge.h); its answer goes back to the page on the main thread. Main thread.
#include <cstddef>
#include <functional>
#include <memory>

#include <webkit2/webkit2.h>

#include "velorin/platform/gtk/glib_handles.h"
#include "velorin/platform/gtk/main_thread.h"
#include "velorin/platform/page_bridge.h"
#include "velorin/platform/window_shell.h"

namespace velorin::platform::gtk {

// How many page calls run at once: movement commands on threads of their own.
inline constexpr std::size_t BRIDGE_THREADS = 6;
inline constexpr std::size_t BRIDGE_MOVEMENT_THREADS = 2;

class ScriptBridge {
 public:
  // `from_own_page` tells whether the web view now shows the program's own page; calls
  // from anything else are refused. Throws WindowFailure when the handler cannot be
  // registered.
  ScriptBridge(BridgeCall call, MainThread& main, bool text_select, std::function<bool()> from_own_page);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // For the web view's "user-content-manager".
  WebKitUserContentManager* content_manager() const { return content_.get(); }

  // Waits for the calls still running and drops the rest. Called once the main thread
  // takes no more work, so later calls are refused.
  void stop();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  BridgeCall call_;
  MainThread& main_;
  std::function<bool()> from_own_page_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::unique_ptr<BridgeLanes> pool_;
};

}  // namespace velorin::platform::gtk
