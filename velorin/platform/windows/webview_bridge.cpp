#include "velorin/platform/windows/webview_bridge.h"

#include <exception>
#include <utility>

#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/platform/page_files.h"

namespace velorin::platform::windows {
namespace {

const log::Logger logger("velorin");

// A JavaScript string literal of the text (JSON's string syntax is valid JavaScript).
std::string js_string(const std::string& text) {
  return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The shim: takes the bound function off the global object, and on the program's own page
// only, gives the bridge script its message handler, passes followed links to the browser
// and tells the program when the page has loaded.
std::string shim_script(const std::string& token, const std::string& page_origin, const std::string& page_prefix,
                        bool debug) {
  return "(() => {\n"
         "  const name = " + js_string(BRIDGE_BINDING) + ";\n"
         "  const bound = window[name];\n"
         "  try { delete window[name]; } catch (e) {}\n"
         "  if (typeof bound !== \"function\") return;\n"
         "  if (window.top !== window || location.origin !== " + js_string(page_origin) +
         " || !location.pathname.startsWith(" + js_string(page_prefix) + ")) return;\n"
         "  const token = " + js_string(token) + ";\n"
         "  const send = (kind, payload) => bound(token, kind, payload === undefined ? \"\" : String(payload));\n"
         "  const handler = Object.freeze({postMessage: text => send(\"call\", text)});\n"
         "  Object.defineProperty(window, \"webkit\",\n"
         "                        {value: {messageHandlers: {velorin: handler}}, configurable: true});\n"
         "  const own = url => url.origin === location.origin;\n"
         "  const follow = event => {\n"
         "    const link = event.target instanceof Element ? event.target.closest(\"a[href]\") : null;\n"
         "    if (!link) return;\n"
         "    const url = new URL(link.href, location.href);\n"
         "    if (own(url)) return;\n"
         "    event.preventDefault();\n"
         "    send(\"open\", url.href);\n"
         "  };\n"
         "  document.addEventListener(\"click\", follow, true);\n"
         "  document.addEventListener(\"auxclick\", follow, true);\n"
         "  window.open = (address) => {\n"
         "    const url = new URL(String(address), location.href);\n"
         "    if (!own(url)) send(\"open\", url.href);\n"
         "    return null;\n"
         "  };\n"
         + std::string(debug ? "" : "  window.addEventListener(\"contextmenu\", event => event.preventDefault());\n") +
         "  send(\"loading\");\n"
         "  window.addEventListener(\"load\", () => send(\"ready\"), {once: true});\n"
         "})();\n";
}

// The style as a constructed style sheet: the page's content policy allows no style
// element that is not one of its files.
std::string style_script(const std::string& css) {
  return "(() => {\n"
         "  const sheet = new CSSStyleSheet();\n"
         "  sheet.replaceSync(" + js_string(css) + ");\n"
         "  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];\n"
         "})();\n";
}

json refusal(const char* detail) { return json(detail); }

}  // namespace

std::string bridge_scripts(const std::string& token, const std::string& page_origin, const std::string& page_prefix,
                           bool text_select, bool debug) {
  std::string scripts = shim_script(token, page_origin, page_prefix, debug);
  scripts += bridge_user_script();
  // The bridge script has taken its handler: the page needs no "webkit" of its own.
  scripts += "\ntry { delete window.webkit; } catch (e) {}\n";
  if (!text_select) scripts += style_script(no_text_selection_style());
  return scripts;
}

WebviewBridge::WebviewBridge(const WebviewApi& api, webview_t w, BridgeCall call, std::string token, Hooks hooks)
    : api_(api),
      webview_(w),
      call_(std::move(call)),
      token_(std::move(token)),
      hooks_(std::move(hooks)),
      lanes_(std::make_unique<BridgeLanes>(BRIDGE_THREADS, BRIDGE_MOVEMENT_THREADS)) {}

WebviewBridge::~WebviewBridge() { stop(); }

void WebviewBridge::install(const std::string& scripts) {
  if (api_.bind(webview_, BRIDGE_BINDING, &WebviewBridge::on_bound_call, this) != 0) {
    throw WindowFailure("the page's bridge could not be registered");
  }
  // After the binding's own script, so the bound function exists when the shim runs.
  api_.init(webview_, scripts.c_str());
}

void WebviewBridge::stop() {
  stopped_ = true;
  lanes_->stop();
}

void WebviewBridge::on_bound_call(const char* id, const char* request, void* self) {
  static_cast<WebviewBridge*>(self)->receive(id, request);
}

void WebviewBridge::answer(const std::string& id, int status, const std::string& result_json) {
  api_.return_result(webview_, id.c_str(), status, result_json.c_str());
}

void WebviewBridge::receive(const char* id_text, const char* request_text) {
  std::string id = id_text ? id_text : "";
  JsonTextFault fault = JsonTextFault::none;
  json request = parse_json_text(request_text ? request_text : "", &fault);
  const bool well_formed = fault == JsonTextFault::none && request.is_array() && request.size() == 3 &&
                           request[0].is_string() && request[1].is_string() && request[2].is_string();
  if (!well_formed || request[0].get_ref<const std::string&>() != token_ || token_.empty()) {
    // Not the program's page: nothing of the request is looked at further.
    answer(id, 1, refusal("Not allowed").dump());
    return;
  }
  const std::string& kind = request[1].get_ref<const std::string&>();
  const std::string& payload = request[2].get_ref<const std::string&>();
  if (kind == "loading" || kind == "ready") {
    auto& hook = kind == "loading" ? hooks_.loading : hooks_.ready;
    if (hook) hook();
    answer(id, 0, "");
    return;
  }
  if (kind == "open") {
    if (navigation_verdict(payload, false, true) == NavigationVerdict::OpenInBrowser) {
      if (hooks_.open) hooks_.open(payload);
    } else {
      logger.warning("Refused to open {}", payload);
    }
    answer(id, 0, "");
    return;
  }
  if (kind != "call") {
    answer(id, 1, refusal("Unknown request").dump());
    return;
  }
  if (stopped_) {
    answer(id, 1, refusal("The window is closing").dump());
    return;
  }
  BridgeMessage message = read_bridge_message(payload);
  const bool movement = is_movement_call(message.message);
  lanes_->post(movement, [this, id, message = std::move(message)] {
    std::string text;
    try {
      json envelope = call_ ? answer_bridge_message(call_, message)
                            : json{{"status", 503}, {"data", {{"detail", "The bridge is not ready."}}}};
      text = envelope.dump(-1, ' ', true, json::error_handler_t::replace);
    } catch (...) {
      logger.exception(std::current_exception(), "A bridge call failed");
      answer(id, 1, refusal("The call failed").dump());
      return;
    }
    // The envelope travels as its JSON text, in a string, so its keys keep their order.
    answer(id, 0, js_string(text));
  });
}

}  // namespace velorin::platform::windows
