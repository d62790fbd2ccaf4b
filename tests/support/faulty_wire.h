// A packet link that loses, duplicates and reorders packets in both directions, seeded so
// that a run can be repeated, and notes what each end's TCP did: retransmissions, closed
// windows, probes of a closed window. Wrapped around the link of a userspace stack; its
// calls come from the stack, one at a time, and the counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "velorin/ios/tunnel/packet_link.h"
#include "velorin/ios/tunnel/tcp_segment.h"

namespace velorin::tests {

struct WireFaults {
  double loss = 0;       // share of packets dropped
  double duplicate = 0;  // share of packets sent twice
  double reorder = 0;    // share of packets held back until the next one has passed
};

// Counters are per direction: `ours` for what our stack sent, `theirs` for the peer's.
struct WireLog {
  struct Direction {
    std::atomic<int> packets{0};
    std::atomic<int> dropped{0};           // by the faults or the window-update drops
    std::atomic<int> retransmissions{0};   // data segments starting below the highest byte sent
    std::atomic<int> closed_windows{0};    // segments advertising a zero window
    std::atomic<int> probes{0};            // segments sent while the other end's window was closed
    std::atomic<int> drop_window_openings{0};  // set by a test: lose this many window updates
  };
  Direction ours;
  Direction theirs;
};

class FaultyWire final : public ios::PacketLink {
 public:
  FaultyWire(std::unique_ptr<ios::PacketLink> inner, WireFaults faults, std::uint64_t seed,
             std::shared_ptr<WireLog> log);

  void send_packet(std::span<const std::uint8_t> packet) override;
  std::optional<ios::Bytes> receive_packet(ios::Deadline deadline) override;

 private:
  struct Held {
    ios::Bytes packet;
    ios::Deadline release;
  };
  struct Seen {
    std::optional<std::uint32_t> highest_end;  // one past the highest data byte seen
    std::uint16_t window = 1;                  // the window last advertised
  };

  // Notes the segment; false when it is a window update the test wants lost.
  bool note(const ios::Bytes& packet, WireLog::Direction& counters, Seen& seen, const Seen& other);
  // The faults, applied to one packet: the packets to pass on now, in order.
  std::vector<ios::Bytes> apply_faults(ios::Bytes packet, WireLog::Direction& counters, std::optional<Held>& held);
  void release_due_outbound();

  std::unique_ptr<ios::PacketLink> inner_;
  WireFaults faults_;
  std::mt19937_64 random_;
  std::shared_ptr<WireLog> log_;
  Seen our_side_;
  Seen their_side_;
  std::optional<Held> held_out_;
  std::optional<Held> held_in_;
  std::vector<ios::Bytes> ready_in_;
};

}  // namespace velorin::tests
