#pragma once
// Runs each blocking call on a thread of its own, for calls that may hang for a long
// time (a routing request waiting on a slow service): a later call never waits behind an
// earlier one, as it would in a pool. Threads that have finished are joined when the
// next call starts; join() and the destructor wait for those still running. Any thread.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "velorin/base/mutex.h"

namespace velorin {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads() { join(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts `task` on a new thread. A failure of the task ends its thread quietly: a
  // caller that needs the outcome carries it in the task itself.
  void post(std::function<void()> task) EXCLUDES(mutex_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([task = std::move(task), done] {
      try {
        task();
      } catch (...) {
      }
      done->store(true);
    });
    std::list<Running> finished;
    {
      MutexLock lock(mutex_);
      for (auto it = running_.begin(); it != running_.end();) {
        if (it->done->load()) finished.splice(finished.end(), running_, it++);
        else ++it;
      }
      running_.push_back(Running{std::move(thread), std::move(done)});
    }
    for (Running& r : finished) r.thread.join();
  }

  // Waits for every task started so far, and for any they start meanwhile.
  void join() EXCLUDES(mutex_) {
    for (;;) {
      std::list<Running> all;
      {
        MutexLock lock(mutex_);
        all.swap(running_);
      }
      if (all.empty()) return;
      for (Running& r : all) r.thread.join();
    }
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Mutex mutex_;
  std::list<Running> running_ GUARDED_BY(mutex_);
};

}  // namespace velorin
