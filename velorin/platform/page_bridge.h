#pragma once
// The page's side of the bridge, independent of the toolkit: the script that gives the
// page `velorin.call(method, path, body)`, the handling of one message the page posted,
// and the bridge threads the calls run on, so a slow command never holds up the window
// and several run at once. Movement commands have threads of their own: a stop never
// waits behind look-ups that a slow web service holds up.
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A posted message read from its JSON text: the message, or the reply that refuses it
// (status 400 for text that is not JSON or is nested too deeply to be read safely).
struct BridgeMessage {
  json message;
  std::optional<json> refusal;
};
BridgeMessage read_bridge_message(std::string_view text);

// The refusal, or the message run through `call`.
json answer_bridge_message(const BridgeCall& call, const BridgeMessage& message);

// read_bridge_message, then answer_bridge_message.
json run_bridge_text(const BridgeCall& call, std::string_view text);

// Whether the message is a movement command (stop, teleport, joystick, route pause, stop
// and skip, settings, status): the commands that must answer at once whatever else runs.
bool is_movement_call(const json& message);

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

// The bridge's two lanes: movement commands (is_movement_call) on threads of their own,
// every other call on the general threads, each lane in order of posting.
class BridgeLanes {
 public:
  BridgeLanes(std::size_t general_threads, std::size_t movement_threads)
      : general_(general_threads), movement_(movement_threads) {}

  // Runs `task` on the movement lane or on the general one.
  void post(bool movement, std::function<void()> task);

  // BridgePool::stop for both lanes.
  void stop();

 private:
  BridgePool general_;
  BridgePool movement_;
};

}  // namespace velorin::platform
