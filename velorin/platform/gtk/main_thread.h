#pragma once
// Handing work to the GTK main thread from other threads and waiting for it. Work goes
// through idle sources of the default main context, so it runs only where the GTK loop
// runs. Once the window has closed, nothing more is handed over and every waiting
// thread returns at once.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velorin::platform::gtk {

class MainThread {
 public:
  using Done = std::function<void()>;

  // The calling thread becomes the main thread.
  MainThread();

  bool is_main_thread() const { return std::this_thread::get_id() == main_id_; }

  // Runs `task` on the main thread and waits until the task has called `done` (which it
  // may do later, from a callback on the main thread). Returns false without waiting
  // further once close() has been called; the task is then skipped if it has not begun.
  // On the main thread itself the task runs at once and nothing waits for it.
  bool run_and_wait(std::function<void(Done done)> task);

  // Runs `f` on the main thread and returns its result; nullopt when closed first.
  template <typename T>
  std::optional<T> call(std::function<T()> f) {
    auto slot = std::make_shared<std::optional<T>>();
    bool finished = run_and_wait([f = std::move(f), slot](Done done) {
      *slot = f();
      done();
    });
    if (!finished) return std::nullopt;
    return std::move(*slot);
  }

  // Queues `task` on the main thread without waiting. It runs even after close(), told
  // so, and must then not use the window (it may still free what the window left behind).
  void post(std::function<void(bool closed)> task);

  // Ends every wait and refuses further work. Any thread; idempotent.
  void close();
  bool closed() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  std::thread::id main_id_;
};

}  // namespace velorin::platform::gtk
