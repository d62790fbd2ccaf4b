#pragma once
// A mutex for coroutines on one Asio event loop: lock() suspends instead of blocking the
// thread, and waiters are let in in the order they came. Only the loop's thread may use it.
#include <deque>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velorin {

class AsyncMutex {
 public:
  asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    asio::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // unlock() handed the lock over to this waiter; locked_ stayed true.
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->cancel();
  }

  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Unlocks on scope exit, also when the coroutine is destroyed or a failure passes.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { m_->unlock(); }

 private:
  AsyncMutex* m_;
};

}  // namespace velorin
