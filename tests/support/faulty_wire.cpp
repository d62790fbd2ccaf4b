/*
 * Passes packets between a userspace stack and an inner link, dropping, doubling or holding back
 * some of them by seeded chance. A packet is first noted in the counters of its direction, then
 * put through the faults; what remains goes to the inner link or to the queue for the receiver. A
 * held outbound packet has no timer of its own: it leaves with a later send or from within
 * receive_packet, so the stack has to keep receiving.
 */
#include "support/faulty_wire.h"

#include <algorithm>

#include "velorin/ios/tunnel/tcp_connection_state.h"

namespace velorin::tests {
namespace {

using ios::Bytes;
using ios::Deadline;
using ios::SteadyClock;

// A held packet waits for the next one in its direction, or this long when none comes.
constexpr auto hold_time = std::chrono::milliseconds(5);

}  // namespace

FaultyWire::FaultyWire(std::unique_ptr<ios::PacketLink> inner, WireFaults faults, std::uint64_t seed,
                       std::shared_ptr<WireLog> log)
    : inner_(std::move(inner)), faults_(faults), random_(seed), log_(std::move(log)) {}

bool FaultyWire::note(const Bytes& packet, WireLog::Direction& counters, Seen& seen, const Seen& other) {
  counters.packets++;
  std::optional<ios::TcpSegment> s;
  try {
    s = ios::decode_tcp_packet(packet);
  } catch (const ios::DeviceError&) {
    // What cannot be decoded as TCP is counted as a packet and still goes through the faults.
    return true;
  }
  if (!s) return true;
  const bool pure_ack = s->payload.empty() && (s->flags & ~(ios::tcp_flags::ack | ios::tcp_flags::psh)) == 0;
  // Returning before seen.window is updated keeps the window closed in our notes, so with a count
  // of 2 the next opening is dropped as well.
  if (pure_ack && s->window > 0 && seen.window == 0 && counters.drop_window_openings > 0) {
    counters.drop_window_openings--;
    counters.dropped++;
    return false;
  }
  if (other.window == 0 && !s->has(ios::tcp_flags::syn) && !s->has(ios::tcp_flags::rst)) {
    // Into a closed window: a byte of data, or an empty segment one behind (Linux's form).
    const bool behind = seen.highest_end && ios::seq_lt(s->seq, *seen.highest_end);
    if (!s->payload.empty() || (pure_ack && behind)) counters.probes++;
  }
  if (!s->payload.empty()) {
    const std::uint32_t end = s->seq + static_cast<std::uint32_t>(s->payload.size());
    // A segment at 1000 with 500 bytes sets highest_end to 1500; sent again, it starts below 1500
    // and counts as a retransmission.
    if (seen.highest_end && ios::seq_lt(s->seq, *seen.highest_end)) counters.retransmissions++;
    if (!seen.highest_end || ios::seq_gt(end, *seen.highest_end)) seen.highest_end = end;
  } else if (s->has(ios::tcp_flags::syn)) {
    // A SYN takes up one sequence number, and this also starts the notes afresh for a new
    // connection.
    seen.highest_end = s->seq + 1;
  }
  if (s->has(ios::tcp_flags::ack) && !s->has(ios::tcp_flags::rst)) {
    if (s->window == 0) counters.closed_windows++;
    seen.window = s->window;
  }
  return true;
}

std::vector<Bytes> FaultyWire::apply_faults(Bytes packet, WireLog::Direction& counters, std::optional<Held>& held) {
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<Bytes> out;
  if (chance(random_) < faults_.loss) {
    counters.dropped++;
    return out;
  }
  const bool twice = chance(random_) < faults_.duplicate;
  // Only one packet per direction is held at a time, and a held one is not doubled even if `twice`
  // was drawn.
  if (!held && chance(random_) < faults_.reorder) {
    held = Held{std::move(packet), SteadyClock::now() + hold_time};
    return out;
  }
  out.push_back(packet);
  if (twice) out.push_back(packet);
  // With A held and B arriving, the result is B, A. If B is lost instead, A stays held.
  if (held) {
    out.push_back(std::move(held->packet));
    held.reset();
  }
  return out;
}

void FaultyWire::release_due_outbound() {
  if (held_out_ && SteadyClock::now() >= held_out_->release) {
    Bytes p = std::move(held_out_->packet);
    held_out_.reset();
    inner_->send_packet(p);
  }
}

void FaultyWire::send_packet(std::span<const std::uint8_t> packet) {
  Bytes p(packet.begin(), packet.end());
  if (!note(p, log_->ours, our_side_, their_side_)) return;
  for (const Bytes& q : apply_faults(std::move(p), log_->ours, held_out_)) inner_->send_packet(q);
}

std::optional<Bytes> FaultyWire::receive_packet(Deadline deadline) {
  for (;;) {
    release_due_outbound();
    if (held_in_ && SteadyClock::now() >= held_in_->release) {
      ready_in_.push_back(std::move(held_in_->packet));
      held_in_.reset();
    }
    if (!ready_in_.empty()) {
      Bytes p = std::move(ready_in_.front());
      ready_in_.erase(ready_in_.begin());
      return p;
    }
    // The wait is cut short so that a held packet is released on time; a timeout therefore ends
    // the call only once the caller's own deadline has passed.
    Deadline wait = deadline;
    if (held_in_) wait = std::min(wait, held_in_->release);
    if (held_out_) wait = std::min(wait, held_out_->release);
    auto packet = inner_->receive_packet(wait);
    if (!packet) {
      if (SteadyClock::now() >= deadline) return std::nullopt;
      continue;
    }
    if (!note(*packet, log_->theirs, their_side_, our_side_)) continue;
    for (Bytes& q : apply_faults(std::move(*packet), log_->theirs, held_in_)) ready_in_.push_back(std::move(q));
  }
}

}  // namespace velorin::tests
