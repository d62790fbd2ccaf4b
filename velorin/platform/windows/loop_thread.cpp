/*
 * Lets other threads run a task on the window's event-loop thread and wait for it. run_and_wait
 * wraps the task in a shared job and dispatches run_job, which runs it on the loop and wakes the
 * waiter. The jobs and the LoopThread share one State with its mutex and condition variable, so a
 * job still queued when the LoopThread is gone finds it alive.
 */
#include "velorin/platform/windows/loop_thread.h"

#include <exception>

#include "velorin/base/logging.h"

namespace velorin::platform::windows {
namespace {

const log::Logger logger("velorin");

}  // namespace

struct LoopThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  webview_t webview = nullptr;
  bool closed = false;
};

struct LoopThread::Job {
  std::shared_ptr<State> state;
  std::function<void()> task;
  bool done = false;  // under state->mutex
};

LoopThread::LoopThread(const WebviewApi& api)
    : api_(api), state_(std::make_shared<State>()), loop_id_(std::this_thread::get_id()) {}

LoopThread::~LoopThread() { close(); }

void LoopThread::attach(webview_t w) {
  std::lock_guard lock(state_->mutex);
  state_->webview = w;
}

void LoopThread::run_job(webview_t, void* data) {
  // The dispatch's own reference to the job.
  std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(data));
  Job& job = **held;
  bool closed;
  {
    std::lock_guard lock(job.state->mutex);
    closed = job.state->closed;
  }
  if (!closed) {
    // The caller is the web view's C code, which no exception may cross. A task that threw still
    // counts as done.
    try {
      job.task();
    } catch (...) {
      logger.exception(std::current_exception(), "A task on the window's thread failed");
    }
  }
  {
    std::lock_guard lock(job.state->mutex);
    job.done = true;
  }
  job.state->changed.notify_all();
}

bool LoopThread::run_and_wait(std::function<void()> task) {
  // Dispatching from the loop thread would deadlock, with the loop waiting for itself.
  if (is_loop_thread()) {
    if (closed()) return false;
    task();
    return true;
  }
  auto job = std::make_shared<Job>(Job{state_, std::move(task)});
  std::unique_lock lock(state_->mutex);
  if (state_->closed || !state_->webview) return false;
  // Dispatched under the lock: close() cannot slip in between, so nothing is dispatched to
  // an instance after it has been closed.
  auto* reference = new std::shared_ptr<Job>(job);
  if (api_.dispatch(state_->webview, &LoopThread::run_job, reference) != 0) {
    // A refused dispatch never calls run_job, which would have freed this.
    delete reference;
    return false;
  }
  // close() ends this wait even when the task has already started, so what the task uses must
  // outlive the call.
  state_->changed.wait(lock, [&] { return job->done || state_->closed; });
  return job->done;
}

void LoopThread::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

bool LoopThread::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace velorin::platform::windows
