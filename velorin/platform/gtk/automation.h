#pragma once
// Lets WebKitWebDriver drive the window (the program's --automation mode): the web context
// allows automation, and each session that starts is told the application's name and
// version and is given the window's web view. Main thread.
#include <functional>

#include <webkit2/webkit2.h>

#include "velorin/platform/gtk/glib_handles.h"

namespace velorin::platform::gtk {

class Automation {
 public:
  // Allows automation on `context` from now on; made before the context's web view.
  // `view` gives the web view to hand a session (null once the window is gone).
  Automation(WebKitWebContext* context, std::function<WebKitWebView*()> view);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  void forget_session();

  GObjectPtr<WebKitWebContext> context_;
  GWeakRef session_;  // the session that started last, while the context keeps it
  std::function<WebKitWebView*()> view_;
};

}  // namespace velorin::platform::gtk
