#pragma once
// Uniform random doubles, injected so tests can fix them.
#include <functional>
#include <random>

#include "velorin/base/mutex.h"

namespace velorin {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double uniform(double low, double high) = 0;  // a value in [low, high]
};

// Seeded from an unpredictable source unless a seed is given. Thread-safe.
class StdRandom final : public RandomSource {
 public:
  StdRandom() : gen_(std::random_device{}()) {}
  explicit StdRandom(unsigned long long seed) : gen_(seed) {}
  double uniform(double low, double high) override {
    MutexLock lock(mutex_);
    if (!(high > low)) return low;
    return std::uniform_real_distribution<double>(low, high)(gen_);
  }

 private:
  Mutex mutex_;
  std::mt19937_64 gen_ GUARDED_BY(mutex_);
};

// Answers from a function of (low, high); for tests.
class FunctionRandom final : public RandomSource {
 public:
  explicit FunctionRandom(std::function<double(double, double)> f) : f_(std::move(f)) {}
  double uniform(double low, double high) override { return f_(low, high); }

 private:
  std::function<double(double, double)> f_;
};

}  // namespace velorin
