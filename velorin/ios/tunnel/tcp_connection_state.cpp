#include "velorin/ios/tunnel/tcp_connection_state.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

namespace velorin::ios {
namespace {

using State = TcpControlBlock::State;

void accept(TcpControlBlock& tcb, std::span<const std::uint8_t> data) {
  tcb.rx.insert(tcb.rx.end(), data.begin(), data.end());
  tcb.rcv_nxt += static_cast<std::uint32_t>(data.size());
}

// Moves stored segments that now join the in-order bytes. Sequence numbers wrap, so the
// map's order is not the stream's: look for any entry at or before rcv_nxt.
void drain_out_of_order(TcpControlBlock& tcb, std::uint32_t receive_buffer) {
  for (bool moved = true; moved && !tcb.out_of_order.empty();) {
    moved = false;
    for (auto it = tcb.out_of_order.begin(); it != tcb.out_of_order.end(); ++it) {
      if (seq_gt(it->first, tcb.rcv_nxt)) continue;
      const std::uint32_t skip = tcb.rcv_nxt - it->first;
      Bytes bytes = std::move(it->second);
      tcb.out_of_order_bytes -= bytes.size();
      tcb.out_of_order.erase(it);
      if (skip < bytes.size()) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - skip, receive_window(tcb, receive_buffer));
        accept(tcb, std::span<const std::uint8_t>(bytes.data() + skip, n));
      }
      moved = true;
      break;
    }
  }
}

// The device has everything before `ack`: forget those bytes.
void take_ack(TcpControlBlock& tcb, std::uint32_t ack) {
  const std::size_t bytes = std::min<std::size_t>(ack - tcb.snd_una, tcb.unacked.size());
  tcb.unacked.erase(tcb.unacked.begin(), tcb.unacked.begin() + static_cast<std::ptrdiff_t>(bytes));
  tcb.snd_una = ack;
}

void take_fin(TcpControlBlock& tcb) {
  tcb.rcv_nxt += 1;
  tcb.peer_finished = true;
  tcb.early_fin.reset();
  switch (tcb.state) {
    case State::established: tcb.state = State::close_wait; break;
    case State::fin_wait_1: tcb.state = State::closing; break;
    case State::fin_wait_2: tcb.state = State::closed; break;
    default: break;
  }
}

// Takes the payload (and FIN) of a segment whose first payload byte has sequence number
// `seq`, and acknowledges.
void receive_data(TcpControlBlock& tcb, const TcpSegment& seg, std::uint32_t seq, TcpReplies& replies,
                  std::uint32_t receive_buffer) {
  std::span<const std::uint8_t> data(seg.payload);
  const std::uint32_t fin_at = seq + static_cast<std::uint32_t>(data.size());
  if (!tcb.peer_finished) {
    if (seq_lt(seq, tcb.rcv_nxt)) {  // a duplicate, at least at the front
      const std::uint32_t skip = tcb.rcv_nxt - seq;
      data = skip >= data.size() ? std::span<const std::uint8_t>() : data.subspan(skip);
      seq = tcb.rcv_nxt;
    }
    const std::uint32_t wnd = receive_window(tcb, receive_buffer);
    const std::uint32_t offset = seq - tcb.rcv_nxt;
    if (offset < wnd && !data.empty()) {
      data = data.subspan(0, std::min<std::size_t>(data.size(), wnd - offset));
      if (offset == 0) {
        accept(tcb, data);
        drain_out_of_order(tcb, receive_buffer);
      } else if (tcb.out_of_order_bytes + data.size() <= receive_buffer) {
        auto& slot = tcb.out_of_order[seq];
        if (data.size() > slot.size()) {
          tcb.out_of_order_bytes += data.size() - slot.size();
          slot.assign(data.begin(), data.end());
        }
      }
    }
    if (seg.has(tcp_flags::fin)) {
      if (fin_at == tcb.rcv_nxt) take_fin(tcb);
      else if (seq_gt(fin_at, tcb.rcv_nxt)) tcb.early_fin = fin_at;
    }
    if (tcb.early_fin && *tcb.early_fin == tcb.rcv_nxt) take_fin(tcb);
  }
  if (tcb.orphaned) {  // nobody will read: keep the window open
    tcb.rx.clear();
    tcb.rx_offset = 0;
  }
  if (tcb.state != State::closed || tcb.peer_finished) replies.send_ack(tcb);
}

void handle_syn_sent(TcpControlBlock& tcb, const TcpSegment& seg, TcpReplies& replies, std::uint32_t receive_buffer) {
  const bool ack_ok = seg.has(tcp_flags::ack) && seg.ack == tcb.iss + 1;
  if (seg.has(tcp_flags::ack) && !ack_ok) {
    if (!seg.has(tcp_flags::rst)) replies.reset_unknown(seg);
    return;
  }
  if (seg.has(tcp_flags::rst)) {
    if (ack_ok) {
      tcb.error = fmt::format("the device refused the connection to port {}", tcb.remote_port);
      tcb.state = State::closed;
    }
    return;
  }
  if (!seg.has(tcp_flags::syn) || !ack_ok) return;  // a simultaneous open is not for a client
  tcb.irs = seg.seq;
  tcb.rcv_nxt = seg.seq + 1;
  tcb.snd_una = seg.ack;
  tcb.snd_wnd = seg.window;
  tcb.snd_wl1 = seg.seq;
  tcb.snd_wl2 = seg.ack;
  if (seg.mss && *seg.mss >= 64) tcb.peer_mss = *seg.mss;
  tcb.state = State::established;
  if (!seg.payload.empty() || seg.has(tcp_flags::fin)) {
    receive_data(tcb, seg, seg.seq + 1, replies, receive_buffer);
  } else {
    replies.send_ack(tcb);
  }
}

void handle_synchronized(TcpControlBlock& tcb, const TcpSegment& seg, TcpReplies& replies,
                         std::uint32_t receive_buffer) {
  if (tcb.state == State::closed) return;
  const std::uint32_t wnd = std::max<std::uint32_t>(receive_window(tcb, receive_buffer), 1);
  const bool in_window = seq_le(tcb.rcv_nxt, seg.seq) && seq_lt(seg.seq, tcb.rcv_nxt + wnd);
  if (seg.has(tcp_flags::rst)) {
    if (in_window || seg.seq == tcb.rcv_nxt) {
      tcb.error = fmt::format("the device reset the connection to port {}", tcb.remote_port);
      tcb.state = State::closed;
    }
    return;
  }
  if (seg.has(tcp_flags::syn)) {
    // The SYN-ACK again (our ACK of it was lost or late) or something out of place: restate
    // where we are.
    replies.send_ack(tcb);
    return;
  }
  if (!seg.has(tcp_flags::ack)) return;
  if (seq_gt(seg.ack, tcb.snd_nxt)) {  // acknowledges what we never sent
    replies.send_ack(tcb);
    return;
  }
  // The same acknowledgement again, with nothing else in it, while data is out: a segment
  // after a hole reached the device. A closed window's answers to our probes are not that.
  const bool duplicate = seg.ack == tcb.snd_una && tcb.snd_nxt != tcb.snd_una && seg.payload.empty() &&
                         !seg.has(tcp_flags::fin) && seg.window != 0 && seg.window == tcb.snd_wnd;
  const bool advanced = seq_gt(seg.ack, tcb.snd_una);
  if (advanced) take_ack(tcb, seg.ack);
  if (seq_lt(tcb.snd_wl1, seg.seq) || (tcb.snd_wl1 == seg.seq && seq_le(tcb.snd_wl2, seg.ack))) {
    tcb.snd_wnd = seg.window;
    tcb.snd_wl1 = seg.seq;
    tcb.snd_wl2 = seg.ack;
  }
  if (advanced) {
    tcb.duplicate_acks = 0;
    if (tcb.recover) {
      // Everything sent before the loss was noticed is through, or the next hole shows.
      if (seq_lt(seg.ack, *tcb.recover) && tcb.snd_una != tcb.snd_nxt) replies.retransmit(tcb);
      else tcb.recover.reset();
    }
  } else if (duplicate && ++tcb.duplicate_acks == 3 && !tcb.recover) {
    tcb.recover = tcb.snd_nxt;
    replies.retransmit(tcb);
  }
  if (tcb.fin_sent && seg.ack == tcb.snd_nxt) {
    if (tcb.state == State::fin_wait_1) tcb.state = State::fin_wait_2;
    else if (tcb.state == State::closing || tcb.state == State::last_ack) tcb.state = State::closed;
  }
  if (!seg.payload.empty() || seg.has(tcp_flags::fin)) {
    receive_data(tcb, seg, seg.seq, replies, receive_buffer);
  } else if (seq_lt(seg.seq, tcb.rcv_nxt)) {
    replies.send_ack(tcb);  // a keep-alive probe (one behind what we took): show we are still here
  }
}

}  // namespace

std::uint16_t receive_window(const TcpControlBlock& tcb, std::uint32_t receive_buffer) {
  const std::size_t used = tcb.buffered();
  return static_cast<std::uint16_t>(used >= receive_buffer ? 0 : receive_buffer - used);
}

void handle_segment(TcpControlBlock& tcb, const TcpSegment& segment, TcpReplies& replies,
                    std::uint32_t receive_buffer) {
  if (tcb.state == State::syn_sent) {
    handle_syn_sent(tcb, segment, replies, receive_buffer);
  } else {
    handle_synchronized(tcb, segment, replies, receive_buffer);
  }
}

}  // namespace velorin::ios
