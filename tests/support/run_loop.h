#pragma once
// Driving an io_context from a test: run a task to its end, or run until a condition holds.
#include <chrono>
#include <functional>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velorin::tests {

// Runs the loop until `done` is true; throws after `limit` (a hang, never a timing check).
inline void run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the event loop did not get there");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

// Runs every handler that is ready now.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

}  // namespace velorin::tests
