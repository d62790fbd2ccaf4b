#pragma once
// Running a blocking call off the engine loop: the coroutine suspends, the call runs on a
// worker pool (or on a thread of its own, TaskThreads), and the coroutine resumes on its
// own executor with the result (or the failure) of the call. The callable and its result
// live in the waiting coroutine's frame.
//
// The callable is taken by reference and must be a named local of the caller: g++ 12
// destroys some temporaries of a co_await expression twice, so none with a destructor
// may appear in one.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "velorin/base/task_threads.h"

namespace velorin {

namespace offload_detail {

template <typename Job>
void start(asio::thread_pool& pool, Job&& job) {
  asio::post(pool, std::forward<Job>(job));
}

// The job holds the waiting coroutine's handler, which may only be moved.
template <typename Job>
void start(TaskThreads& threads, Job&& job) {
  auto shared = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job));
  threads.post([shared] { (*shared)(); });
}

}  // namespace offload_detail

template <typename Workers, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_on(Workers& pool, F& f) {
  using R = std::invoke_result_t<F&>;
  constexpr bool is_void = std::is_void_v<R>;
  std::optional<std::conditional_t<is_void, bool, R>> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &f, &result](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        offload_detail::start(pool, [&f, &result, handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          try {
            if constexpr (is_void) {
              f();
              result.emplace(true);
            } else {
              result.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          // The guard goes with the handler: once the result is posted, this thread holds
          // nothing of the waiting loop, which may be gone before the job is.
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), failure, work = std::move(work)]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!is_void) co_return std::move(*result);
}

}  // namespace velorin
