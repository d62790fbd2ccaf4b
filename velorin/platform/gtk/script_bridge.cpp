#include "velorin/platform/gtk/script_bridge.h"

#include <exception>
#include <string>
#include <utility>

#include "velorin/base/logging.h"

namespace velorin::platform::gtk {
namespace {

const log::Logger logger("velorin");

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using UserStyleSheetPtr = Owned<WebKitUserStyleSheet, webkit_user_style_sheet_unref>;
using ReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A call of the page waiting for its answer. WebKit's objects are not thread-safe: this
// is made and let go on the main thread only, and the bridge thread just carries it.
struct PendingReply {
  ReplyPtr reply;
  GObjectPtr<JSCContext> context;  // where the answer's value is made
};

// The message from its JSON text; a deep or broken one carries its refusal.
BridgeMessage read_message(JSCValue* value) {
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  return read_bridge_message(text ? std::string_view(text.get()) : std::string_view("null"));
}

}  // namespace

ScriptBridge::ScriptBridge(BridgeCall call, MainThread& main, bool text_select, std::function<bool()> from_own_page)
    : call_(std::move(call)),
      main_(main),
      from_own_page_(std::move(from_own_page)),
      content_(webkit_user_content_manager_new()) {
  std::string script = bridge_user_script();
  UserScriptPtr user_script(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), user_script.get());
  if (!text_select) {
    std::string css = no_text_selection_style();
    UserStyleSheetPtr sheet(webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
    webkit_user_content_manager_add_style_sheet(content_.get(), sheet.get());
  }
  std::string signal = "script-message-with-reply-received::";
  signal += BRIDGE_HANDLER_NAME;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), BRIDGE_HANDLER_NAME,
                                                                               nullptr)) {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    throw WindowFailure("the page's bridge could not be registered");
  }
  pool_ = std::make_unique<BridgeLanes>(BRIDGE_THREADS, BRIDGE_MOVEMENT_THREADS);
}

ScriptBridge::~ScriptBridge() {
  stop();
  g_signal_handlers_disconnect_by_data(content_.get(), this);
}

void ScriptBridge::stop() { pool_->stop(); }

gboolean ScriptBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* self = static_cast<ScriptBridge*>(data);
  if (!self->from_own_page_()) {
    // Only the program's own page may call; anything else never reaches a command.
    webkit_script_message_reply_return_error_message(reply, "Not allowed");
    return TRUE;
  }
  if (self->main_.closed()) {
    webkit_script_message_reply_return_error_message(reply, "The window is closing");
    return TRUE;
  }
  BridgeMessage message = read_message(value);
  auto pending = std::make_shared<PendingReply>(
      PendingReply{ReplyPtr(webkit_script_message_reply_ref(reply)), retain(jsc_value_get_context(value))});
  MainThread& main = self->main_;
  BridgeCall call = self->call_;
  // The pool's threads end before the main-thread gate goes away (stop() before the
  // window goes). A call the pool drops unstarted lets its reply go where stop() runs,
  // on the main thread.
  const bool movement = is_movement_call(message.message);
  self->pool_->post(movement, [&main, call, message = std::move(message), pending = std::move(pending)]() mutable {
    std::string text;
    try {
      json envelope;
      if (call) {
        envelope = answer_bridge_message(call, message);
      } else {
        envelope = json{{"status", 503}, {"data", {{"detail", "The bridge is not ready."}}}};
      }
      text = envelope.dump(-1, ' ', true, json::error_handler_t::replace);
    } catch (...) {
      logger.exception(std::current_exception(), "A bridge call failed");
    }
    // Answered on the main thread, where the page's script context lives, which also lets
    // the reply go there. After the window has closed, or when the call failed, nothing is
    // answered and only the references are let go.
    main.post([pending = std::move(pending), text = std::move(text)](bool window_closed) {
      if (window_closed || text.empty()) return;
      GObjectPtr<JSCValue> result(jsc_value_new_string(pending->context.get(), text.c_str()));
      webkit_script_message_reply_return_value(pending->reply.get(), result.get());
    });
  });
  return TRUE;
}

}  // namespace velorin::platform::gtk
