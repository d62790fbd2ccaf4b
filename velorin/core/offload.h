#pragma once
// Running a blocking call off the engine loop: the coroutine suspends, the call runs on a
// worker pool, and the coroutine resumes on its own executor with the result (or the
// failure) of the call.
//
// Pass a named callable, or a lambda that captures by reference (the caller's frame
// outlives the call): g++ 12 destroys the by-value captures of a lambda temporary written
// inside a co_await expression twice, which frees strings and releases shared handles
// one time too many.
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velorin {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

}  // namespace velorin
