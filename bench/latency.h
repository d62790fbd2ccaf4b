#pragma once
// Helpers of the latency benchmarks: running one engine task to its end, and reporting
// the median and 90th percentile of a run's samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velorin::bench {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// Runs one task on a loop that another thread runs, and waits for its result.
template <typename T>
T run_on_thread(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// The value at the fraction p (0..1) of the sorted samples; 0 without samples.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

// Puts median_us and p90_us on the benchmark's line and keeps the median for the summary.
inline void report(benchmark::State& state, const std::vector<double>& us, double& figure) {
  if (us.empty()) return;
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  figure = percentile(us, 0.5);
}

}  // namespace velorin::bench
