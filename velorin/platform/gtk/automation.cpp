/*
 * Answers WebKit's automation signals for one web context. Each session that starts gets the
 * application's name and version, then a handler that returns the window's web view when the
 * driver asks for one. Only the latest session is remembered, weakly, so that its handler can be
 * removed before this object goes.
 */
#include "velorin/platform/gtk/automation.h"

#include <cstdio>

#include "velorin/base/version.h"

namespace velorin::platform::gtk {
namespace {

using ApplicationInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;

}  // namespace

Automation::Automation(WebKitWebContext* context, std::function<WebKitWebView*()> view)
    : context_(retain(context)), view_(std::move(view)) {
  g_weak_ref_init(&session_, nullptr);
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_started), this);
}

Automation::~Automation() {
  forget_session();
  g_weak_ref_clear(&session_);
  g_signal_handlers_disconnect_by_data(context_.get(), this);
}

void Automation::forget_session() {
  // The weak reference yields a strong one, or null once the session is gone; the holder drops it
  // on return.
  GObjectPtr<GObject> session(static_cast<GObject*>(g_weak_ref_get(&session_)));
  if (session) g_signal_handlers_disconnect_by_data(session.get(), this);
  g_weak_ref_set(&session_, nullptr);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  ApplicationInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "Velorin");
  unsigned major = 0, minor = 0, micro = 0;
  // Parts missing from the version stay 0: "2.5" would be reported as 2, 5, 0.
  std::sscanf(VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  // Disconnects the earlier session before its reference is overwritten, as it could not be
  // reached afterwards.
  self->forget_session();
  g_weak_ref_set(&self->session_, session);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Automation*>(data)->view_();
}

}  // namespace velorin::platform::gtk
