/*
 * Turns the JSON text a page posts into one call of the program and a reply envelope, and runs
 * such work on pools of threads. Text is first parsed into a message or a refusal and then
 * answered, so a caller can look at the parsed message, for example to pick a lane, before
 * anything runs. In each pool the queue and the stop flag share one mutex, which a worker never
 * holds while it runs a task.
 */
#include "velorin/platform/page_bridge.h"

#include <pthread.h>

#include <exception>
#include <set>
#include <utility>

#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"

namespace velorin::platform {
namespace {

const log::Logger logger("velorin");

json bad_call(const char* detail = "A call needs a method and a path.") {
  json reply = json::object();
  reply["status"] = 400;
  reply["data"] = json{{"detail", detail}};
  return reply;
}

}  // namespace

// The handler name inside the script is written out and must stay equal to BRIDGE_HANDLER_NAME.
// Where that handler does not exist the script returns early and window.velorin stays undefined.
std::string bridge_user_script() {
  // Both ways the call travels as JSON text, so objects keep their members' order (the
  // web view's own conversion of objects does not).
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velorin;
  if (!handler) return;
  const call = (method, path, body) =>
    handler.postMessage(JSON.stringify({method: String(method), path: String(path), body: body === undefined ? null : body}))
      .then(reply => JSON.parse(reply));
  Object.defineProperty(window, "velorin", {value: Object.freeze({call}), enumerable: true});
})();)JS";
}

std::string no_text_selection_style() {
  // The order of the two rules matters: "body *" and "input" have the same specificity, so the
  // later rule wins and text fields stay selectable.
  return "html, body, body * { -webkit-user-select: none; user-select: none; }\n"
         "input, textarea, [contenteditable], [contenteditable] * { -webkit-user-select: text; user-select: text; }\n";
}

json run_bridge_message(const BridgeCall& call, const json& message) {
  if (!message.is_object()) return bad_call();
  auto method = message.find("method");
  auto path = message.find("path");
  if (method == message.end() || path == message.end() || !method->is_string() || !path->is_string()) return bad_call();
  std::optional<json> body;
  // The injected script sends null when the page gave no body, so `body` then holds a JSON null.
  // It stays nullopt just for a message without that member.
  if (auto it = message.find("body"); it != message.end()) body = *it;
  return call(method->get<std::string>(), path->get<std::string>(), body);
}

BridgeMessage read_bridge_message(std::string_view text) {
  JsonTextFault fault = JsonTextFault::none;
  json message = parse_json_text(text, &fault);
  if (fault == JsonTextFault::too_deep) return {json(), bad_call("The request is nested too deeply.")};
  if (fault != JsonTextFault::none) return {json(), bad_call()};
  return {std::move(message), std::nullopt};
}

json answer_bridge_message(const BridgeCall& call, const BridgeMessage& message) {
  if (message.refusal) return *message.refusal;
  return run_bridge_message(call, message.message);
}

json run_bridge_text(const BridgeCall& call, std::string_view text) {
  return answer_bridge_message(call, read_bridge_message(text));
}

bool is_movement_call(const json& message) {
  static const std::set<std::pair<std::string, std::string>> movement{
      {"post", "/api/stop"},       {"post", "/api/teleport"},   {"post", "/api/joystick"},
      {"post", "/api/route/pause"}, {"post", "/api/route/stop"}, {"post", "/api/route/skip_pause"},
      {"post", "/api/settings"},   {"get", "/api/status"},
      {"post", "/api/track/pause"}, {"post", "/api/track/resume"}, {"post", "/api/track/seek"},
      {"post", "/api/track/speedup"}, {"post", "/api/track/stop"},
  };
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto path = message.find("path");
  if (method == message.end() || path == message.end() || !method->is_string() || !path->is_string()) return false;
  // The method matches in any letter case but the path must match exactly: "POST" with "/api/stop"
  // is a movement call, "/api/stop?x=1" is not.
  return movement.count({utf8::ascii_lower(method->get<std::string>()), path->get<std::string>()}) > 0;
}

void BridgeLanes::post(bool movement, std::function<void()> task) {
  (movement ? movement_ : general_).post(std::move(task));
}

void BridgeLanes::stop() {
  // Waits for the general lane before the movement lane is told to stop, so movement tasks are
  // still taken and run during that wait.
  general_.stop();
  movement_.stop();
}

BridgePool::BridgePool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BridgePool::~BridgePool() { stop(); }

void BridgePool::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void BridgePool::stop() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex: otherwise a worker that had just seen false and was about to wait could
    // miss the wake-up, and the join below would never return.
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // The destructor calls stop() again after an explicit stop; threads already joined are
    // skipped.
    if (t.joinable()) t.join();
  }
}

void BridgePool::work() {
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "velorin-bridge");
  for (;;) {
    // Declared inside the loop so that whatever a task captured is released before the thread
    // waits for the next one.
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && tasks_.empty()) wake_.wait(lock);
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An exception leaving a thread's function would end the whole process, so a failed task is
    // logged and the thread goes on.
    try {
      task();
    } catch (...) {
      logger.exception(std::current_exception(), "A bridge call failed");
    }
  }
}

}  // namespace velorin::platform
