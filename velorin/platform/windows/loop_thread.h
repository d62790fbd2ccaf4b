#pragma once
// Handing work to the webview's event-loop thread (webview_dispatch) and waiting for it.
// Once closed, nothing more is handed over and every waiting thread returns at once, so
// no work reaches a webview instance that is going away.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "velorin/platform/windows/webview_api.h"

namespace velorin::platform::windows {

class LoopThread {
 public:
  // The calling thread is the loop's thread.
  explicit LoopThread(const WebviewApi& api);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // The instance work is dispatched to. Loop thread, before any other thread hands work over.
  void attach(webview_t w);

  bool is_loop_thread() const { return std::this_thread::get_id() == loop_id_; }

  // Runs `task` on the loop thread and waits for it to end. On the loop thread itself it
  // runs at once. False, without running it, when closed (or not yet attached) first.
  bool run_and_wait(std::function<void()> task);

  // Ends every wait and refuses further work. Any thread; idempotent.
  void close();
  bool closed() const;

 private:
  struct State;
  struct Job;
  static void run_job(webview_t, void* job);

  const WebviewApi& api_;
  std::shared_ptr<State> state_;
  std::thread::id loop_id_;
};

}  // namespace velorin::platform::windows
