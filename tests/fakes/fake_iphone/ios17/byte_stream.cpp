/*
 * Implements exact reads and an in-memory pipe pair. Both ends share one PipeState, whose mutex
 * guards the two queues and the closed flag. Each end reads the queue of its own side and writes
 * the other, and every change wakes all waiters.
 */
#include "fakes/fake_iphone/ios17/byte_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace fake_iphone::ios17 {

// On false the buffer may already hold the bytes that came before the end. An empty buffer
// succeeds without touching the stream.
bool read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t n = stream.read_some(buffer.subspan(done));
    if (n == 0) return false;
    done += n;
  }
  return true;
}

namespace {

// The shared state of a pipe pair: one byte queue per direction.
struct PipeState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint8_t> queue[2];
  bool closed = false;
  std::size_t capacity;
  explicit PipeState(std::size_t cap) : capacity(cap) {}
};

class PipeEnd : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  // Dropping the last reference to one end closes the pair, so a peer blocked on it wakes.
  ~PipeEnd() override { close(); }

  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    std::unique_lock lock(state_->mutex);
    auto& in = state_->queue[side_];
    state_->changed.wait(lock, [&] { return !in.empty() || state_->closed; });
    // Bytes queued before the close are still handed out; 0 comes only once the queue is empty.
    if (in.empty()) return 0;
    std::size_t n = std::min(buffer.size(), in.size());
    std::copy_n(in.begin(), n, buffer.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    // Readers and writers of both directions wait on this one condition, so waking a single thread
    // could pick the wrong one.
    state_->changed.notify_all();
    return n;
  }

  bool write_all(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(state_->mutex);
    auto& out = state_->queue[1 - side_];
    std::size_t done = 0;
    while (done < data.size()) {
      state_->changed.wait(lock, [&] { return out.size() < state_->capacity || state_->closed; });
      if (state_->closed) return false;
      // Sends what fits and waits for the rest: with a capacity of 4, ten bytes may go as 4, 4 and
      // 2. A close midway returns false with part of the data already queued.
      std::size_t n = std::min(data.size() - done, state_->capacity - out.size());
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      state_->changed.notify_all();
    }
    return true;
  }

  void close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> make_stream_pair(std::size_t capacity) {
  auto state = std::make_shared<PipeState>(capacity);
  return {std::make_shared<PipeEnd>(state, 0), std::make_shared<PipeEnd>(state, 1)};
}

}  // namespace fake_iphone::ios17
