/*
 * Joins two ends through two shared byte queues, one for each direction, each with its own mutex
 * and condition variable. A write appends to the queue the other end reads from and wakes it. Both
 * ends share ownership of the queues, so either may be destroyed first.
 */
#include "support/byte_pipe.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace velorin::tests {
namespace {

struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::uint8_t> bytes;
  bool closed = false;
};

class End final : public PipeEnd {
 public:
  End(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~End() override { close(); }

  void write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(out_->mutex);
    if (out_->closed) throw ios::DeviceError("the pipe is closed");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->cv.notify_all();
  }

  std::size_t read(std::span<std::uint8_t> out, ios::Deadline deadline) override {
    std::unique_lock lock(in_->mutex);
    // Zero means the deadline passed with nothing to read; a closed pipe throws instead, but only
    // after the bytes already written are read.
    if (!in_->cv.wait_until(lock, deadline, [&] { return !in_->bytes.empty() || in_->closed; })) return 0;
    if (in_->bytes.empty()) throw ios::DeviceError("the other end closed the pipe");
    const std::size_t n = std::min(out.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, out.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  void close() override {
    // Closing both directions also makes the peer's writes throw. One lock is held at a time, so
    // two ends closing together cannot deadlock.
    for (auto& c : {in_, out_}) {
      std::lock_guard lock(c->mutex);
      c->closed = true;
      c->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_byte_pipe() {
  auto a = std::make_shared<Channel>();
  auto b = std::make_shared<Channel>();
  return {std::make_unique<End>(a, b), std::make_unique<End>(b, a)};
}

}  // namespace velorin::tests
