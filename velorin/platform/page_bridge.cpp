#include "velorin/platform/page_bridge.h"

#include <pthread.h>

#include <exception>

#include "velorin/base/logging.h"

namespace velorin::platform {
namespace {

const log::Logger logger("velorin");

json bad_call() {
  json reply = json::object();
  reply["status"] = 400;
  reply["data"] = json{{"detail", "A call needs a method and a path."}};
  return reply;
}

}  // namespace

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
  return "html, body, body * { -webkit-user-select: none; user-select: none; }\n"
         "input, textarea, [contenteditable], [contenteditable] * { -webkit-user-select: text; user-select: text; }\n";
}

json run_bridge_message(const BridgeCall& call, const json& message) {
  if (!message.is_object()) return bad_call();
  auto method = message.find("method");
  auto path = message.find("path");
  if (method == message.end() || path == message.end() || !method->is_string() || !path->is_string()) return bad_call();
  std::optional<json> body;
  if (auto it = message.find("body"); it != message.end()) body = *it;
  return call(method->get<std::string>(), path->get<std::string>(), body);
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
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void BridgePool::work() {
  pthread_setname_np(pthread_self(), "velorin-bridge");
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && tasks_.empty()) wake_.wait(lock);
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      logger.exception(std::current_exception(), "A bridge call failed");
    }
  }
}

}  // namespace velorin::platform
