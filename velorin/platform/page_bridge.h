#pragma once
// The page's side of the bridge, independent of the toolkit: the script that gives the
// page `velorin.call(method, path, body)`, the handling of one message the page posted,
// and the small pool of bridge threads the calls run on, so a slow command never holds
// up the window and several run at once.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "velorin/base/json.h"
#include "velorin/base/mutex.h"
#include "velorin/platform/window_shell.h"

namespace velorin::platform {

// The name of the script message handler the page posts to
// (window.webkit.messageHandlers.velorin).
inline constexpr const char* BRIDGE_HANDLER_NAME = "velorin";

// Injected at document start in the top frame: defines window.velorin.call(method, path,
// body), which returns a Promise of the reply envelope. The message posted is the JSON
// text of {method, path, body}; the answer is the JSON text of the envelope.
std::string bridge_user_script();

// Injected style sheet that turns text selection off outside text fields.
std::string no_text_selection_style();

// Runs one posted message {method, path, body} through `call` and gives the envelope.
// A message without a text method and path answers status 400 without calling.
json run_bridge_message(const BridgeCall& call, const json& message);

// A fixed set of threads named "velorin-bridge" taking tasks in order of posting.
class BridgePool {
 public:
  explicit BridgePool(std::size_t threads);
  // Waits for the running tasks; tasks not yet started are dropped.
  ~BridgePool();
  BridgePool(const BridgePool&) = delete;
  BridgePool& operator=(const BridgePool&) = delete;

  void post(std::function<void()> task) EXCLUDES(mutex_);

  // Drops the tasks not yet started and waits for the running ones to end. Later posts
  // are dropped. Any thread but the pool's own.
  void stop() EXCLUDES(mutex_);

 private:
  void work() EXCLUDES(mutex_);

  Mutex mutex_;
  ConditionVariable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace velorin::platform
