/*
 * Carries work to the GTK main thread through idle sources, with one shared state telling waiting
 * threads that a task is done or the window has closed. That state is held by shared_ptr because a
 * queued idle may still run after its waiter has returned.
 */
#include "velorin/platform/gtk/main_thread.h"

#include <glib.h>

#include <memory>

namespace velorin::platform::gtk {
namespace {

struct Idle {
  std::function<void()> run;
};

gboolean run_idle(gpointer data) {
  static_cast<Idle*>(data)->run();
  return G_SOURCE_REMOVE;
}

// The idle source owns its Idle from g_idle_add_full until it lets it go here.
void free_idle(gpointer data) { std::unique_ptr<Idle> owned(static_cast<Idle*>(data)); }

void add_idle(std::function<void()> run) {
  auto idle = std::make_unique<Idle>(Idle{std::move(run)});
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, idle.release(), free_idle);
}

}  // namespace

MainThread::MainThread() : state_(std::make_shared<State>()), main_id_(std::this_thread::get_id()) {}

bool MainThread::run_and_wait(std::function<void(Done done)> task) {
  if (closed()) return false;
  auto finished = std::make_shared<bool>(false);
  auto state = state_;
  Done done = [state, finished] {
    {
      std::lock_guard lock(state->mutex);
      *finished = true;
    }
    state->changed.notify_all();
  };
  // Waiting here would block the very loop that has to run the task, so true means only that the
  // task was started; its `done` may come later.
  if (is_main_thread()) {
    task(std::move(done));
    return true;
  }
  add_idle([state, task = std::move(task), done]() mutable {
    {
      std::lock_guard lock(state->mutex);
      // Catches a close() that came after the check at the top but before the loop reached this
      // idle.
      if (state->closed) return;
    }
    task(std::move(done));
  });
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return *finished || state->closed; });
  // A task that finished before close() still counts as finished.
  return *finished;
}

void MainThread::post(std::function<void(bool closed)> task) {
  add_idle([state = state_, task = std::move(task)] {
    bool closed;
    {
      std::lock_guard lock(state->mutex);
      closed = state->closed;
    }
    task(closed);
  });
}

void MainThread::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

bool MainThread::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace velorin::platform::gtk
