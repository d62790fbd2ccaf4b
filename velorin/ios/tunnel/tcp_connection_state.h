#pragma once
// One connection's TCP state inside the user-space stack (userspace_tcp.h), and what an
// arriving segment does to it: the answer to our SYN, acknowledgements and the device's
// window, in-order and out-of-order data, and the device's FIN. The stack owns the
// blocks, calls handle_segment under its lock and keeps the clock (retransmission and
// window-probe timers); what has to go back to the device goes through the stack's
// TcpReplies.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "velorin/ios/tunnel/tcp_segment.h"

namespace velorin::ios {

// Sequence numbers compared in their 32-bit circle.
inline bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }

struct TcpControlBlock {
  enum class State { syn_sent, established, fin_wait_1, fin_wait_2, close_wait, closing, last_ack, closed };
  State state = State::syn_sent;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;

  std::uint32_t iss = 0;
  std::uint32_t snd_una = 0;
  std::uint32_t snd_nxt = 0;
  std::uint32_t snd_wnd = 0;
  std::uint32_t snd_wl1 = 0;
  std::uint32_t snd_wl2 = 0;
  std::uint16_t peer_mss = 1220;
  Bytes unacked;  // bytes sent and not acknowledged yet, from snd_una on (SYN and FIN are not bytes)

  // Loss recovery. The stack times the segments; the state machine counts duplicate
  // acknowledgements and asks for a retransmission when they show a hole.
  unsigned duplicate_acks = 0;
  std::optional<std::uint32_t> recover;  // recovering until everything below this is acknowledged
  std::optional<Deadline> retransmit_at;  // when the oldest unacknowledged segment is sent again
  std::optional<Deadline> probe_at;       // when a closed window is probed with one byte
  std::chrono::microseconds rto{1'000'000};
  std::chrono::microseconds srtt{0};  // zero until the first round trip was measured
  std::chrono::microseconds rttvar{0};
  std::optional<std::uint32_t> timed_end;  // the segment being timed ends here...
  Deadline timed_since{};                  // ...and was first sent then

  std::uint32_t irs = 0;
  std::uint32_t rcv_nxt = 0;
  std::uint32_t rcv_adv = 0;  // the right edge of the window we last advertised

  Bytes rx;  // in-order bytes not read yet, from rx_offset on
  std::size_t rx_offset = 0;
  std::map<std::uint32_t, Bytes> out_of_order;  // segments beyond rcv_nxt, within our window
  std::size_t out_of_order_bytes = 0;
  std::optional<std::uint32_t> early_fin;  // the device's FIN, seen before the bytes ahead of it

  bool peer_finished = false;  // the device sent FIN and we took it
  bool fin_sent = false;
  bool orphaned = false;  // the application's handle is gone
  std::string error;

  std::size_t buffered() const { return rx.size() - rx_offset; }
};

// Our receive window for a connection whose reader holds `receive_buffer` bytes at most.
std::uint16_t receive_window(const TcpControlBlock& tcb, std::uint32_t receive_buffer);

// What a segment makes the stack send back.
class TcpReplies {
 public:
  virtual ~TcpReplies() = default;
  // An acknowledgement of everything taken so far, with the current window.
  virtual void send_ack(TcpControlBlock& tcb) = 0;
  // A reset for a segment that belongs to no connection (or not to this one's state).
  virtual void reset_unknown(const TcpSegment& segment) = 0;
  // The oldest unacknowledged segment again: duplicate acknowledgements showed it lost.
  virtual void retransmit(TcpControlBlock& tcb) = 0;
};

// Handles a segment from the device addressed to tcb's connection.
void handle_segment(TcpControlBlock& tcb, const TcpSegment& segment, TcpReplies& replies,
                    std::uint32_t receive_buffer);

}  // namespace velorin::ios
