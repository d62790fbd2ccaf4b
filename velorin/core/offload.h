#pragma once
// Running a blocking call off the engine loop: the coroutine suspends, the call runs on a
// worker pool, and the coroutine resumes on its own executor with the result (or the
// failure) of the call.
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velorin {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace velorin
