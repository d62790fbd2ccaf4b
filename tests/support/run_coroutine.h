#pragma once
// Runs one coroutine to its end on a test's io_context and returns its result (or throws
// its failure). The io_context is restarted first, so a test may call this repeatedly.
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velorin::testing {

template <typename T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

}  // namespace velorin::testing
