// The threads that serve one fake's connections: started from any thread, all
// joined by join_all(). Finished threads are joined as new ones start, so a long
// run with many short connections does not pile them up.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace fake_iphone {

class ThreadGroup {
 public:
  ~ThreadGroup() { join_all(); }

  // Runs `work` on a new thread; after join_all() has begun, runs nothing.
  void spawn(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
  }

  void join_all() {
    std::list<Entry> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(threads_);
    }
    for (auto& entry : threads) {
      if (entry.thread.joinable()) entry.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::list<Entry> threads_;
};

}  // namespace fake_iphone
