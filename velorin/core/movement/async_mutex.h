#pragma once
// A mutex for coroutines on one Asio event loop: lock() suspends instead of blocking the
// thread, and waiters are let in in the order they came. Only the loop's thread may use it.
//
// Its state lives apart from the object: a coroutine frame destroyed after the mutex's
// owner has gone (a task left running past a time-out, its frame freed with the loop)
// unlocks that state and touches nothing of the owner.
#include <deque>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velorin {

class AsyncMutex {
  struct State {
    bool locked = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters;

    void unlock() {
      if (waiters.empty()) {
        locked = false;
        return;
      }
      auto next = waiters.front();
      waiters.pop_front();
      next->cancel();
    }
  };

 public:
  asio::awaitable<void> lock() {
    std::shared_ptr<State> state = state_;
    if (!state->locked) {
      state->locked = true;
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    state->waiters.push_back(waiter);
    asio::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // unlock() handed the lock over to this waiter; locked stayed true.
  }

  void unlock() { state_->unlock(); }

  bool locked() const { return state_->locked; }

 private:
  friend class AsyncLockGuard;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Unlocks on scope exit, also when the coroutine is destroyed or a failure passes.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : state_(m.state_) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { state_->unlock(); }

 private:
  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace velorin
