/*
 * Runs TCP connections to one device address over a PacketLink, without a thread of its own.
 * Callers waiting in connect, write, read or poll enter pump, which receives a packet, hands it by
 * local port to handle_segment and then resends what is overdue; timers therefore advance only
 * while some caller is waiting. TcpConnection and TcpStack are thin handles that share the core,
 * so it lives until the last of them is gone. A link failure is final: it is copied into the
 * registered connections and reported from then on.
 */
#include "velorin/ios/tunnel/userspace_tcp.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "velorin/base/logging.h"
#include "velorin/base/mutex.h"
#include "velorin/ios/tunnel/tcp_connection_state.h"

namespace velorin::ios {
namespace {

const log::Logger logger("velorin.ios.tunnel");

constexpr std::uint16_t first_ephemeral_port = 49152;
// How long a waiting caller holds the stack before letting another thread in.
constexpr auto pump_slice = std::chrono::milliseconds(20);
// Retransmission time-out bounds. The floor keeps a fast link from retransmitting what is
// merely queued; the ceiling keeps a stalled connection, and a closed window's probes,
// coming back within seconds.
constexpr std::chrono::microseconds min_rto = std::chrono::milliseconds(200);
constexpr std::chrono::microseconds max_rto = std::chrono::seconds(4);

}  // namespace

// The stack behind TcpStack and its connections: the link, the connections by local port
// and the failure that ended the link, all behind one lock. The thread that waits moves
// the packets for everyone.
class TcpStackCore final : public TcpReplies {
 public:
  TcpStackCore(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu,
               TcpStack::Options options)
      : link_(std::move(link)), local_(local), remote_(remote), options_(options) {
    // The window field has 16 bits and our SYN offers no window scale, so a buffer above 65535
    // could not be advertised.
    options_.receive_buffer = std::clamp<std::uint32_t>(options_.receive_buffer, 1024, 65535);
    // 60 bytes are the IPv6 and TCP headers together, so an mtu of 1280 leaves 1220. An mtu of 60
    // or less falls back to 536.
    const std::uint32_t mtu_payload = mtu > 60 ? mtu - 60 : 536;
    // our_mss_ is what the device may send us; send_cap_ bounds what we send and can be smaller
    // because of segment_cap.
    our_mss_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu_payload, 65535 - 60));
    send_cap_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu_payload, options_.segment_cap));
    std::random_device rd;
    rng_.seed((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    // Starts somewhere from 49152 to 57343, so that a new stack is less likely to reuse the ports
    // of an earlier one at once.
    next_port_ = static_cast<std::uint16_t>(first_ephemeral_port + rng_() % 8192);
  }

  std::shared_ptr<TcpControlBlock> connect(std::uint16_t port, Deadline deadline) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    check_link();
    auto tcb = std::make_shared<TcpControlBlock>();
    tcb->remote_port = port;
    tcb->local_port = allocate_port();
    tcb->iss = static_cast<std::uint32_t>(rng_());
    tcb->snd_una = tcb->iss;
    // The SYN takes one sequence number. Until it is acknowledged snd_una differs from snd_nxt,
    // which tells run_timers there is something to resend.
    tcb->snd_nxt = tcb->iss + 1;
    connections_[tcb->local_port] = tcb;
    send(*tcb, tcp_flags::syn, tcb->iss, {}, /*with_mss=*/true);
    start_timing(*tcb, tcb->snd_nxt);

    while (tcb->state == TcpControlBlock::State::syn_sent && tcb->error.empty()) {
      if (SteadyClock::now() >= deadline) {
        // Removed before the reset goes out, because send can throw; a link failure then reaches
        // the caller in place of the time-out.
        connections_.erase(tcb->local_port);
        send(*tcb, tcp_flags::rst, tcb->snd_nxt, {});
        throw DeviceError(DeviceErrorCode::timeout, fmt::format("timed out connecting to port {} on the device", port));
      }
      pump(deadline);
    }
    if (!tcb->error.empty()) {
      connections_.erase(tcb->local_port);
      throw DeviceError(tcb->error);
    }
    return tcb;
  }

  // Returns once the bytes are sent, not once they are acknowledged. When it throws, part of data
  // may already be on its way.
  void write(TcpControlBlock& tcb, std::span<const std::uint8_t> data) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const Deadline deadline = deadline_in(options_.write_timeout);
    std::size_t done = 0;
    while (done < data.size()) {
      if (!tcb.error.empty()) throw DeviceError(tcb.error);
      check_link();
      // Tested again on each pass, since pump handles segments and may release the lock, so the
      // state can change between passes.
      if (tcb.fin_sent || (tcb.state != TcpControlBlock::State::established &&
                           tcb.state != TcpControlBlock::State::close_wait))
        throw DeviceError(fmt::format("the connection to port {} is closed for writing", tcb.remote_port));
      // Unsigned subtraction stays right across the wrap: snd_una 0xfffffff0 and snd_nxt 0x10 give
      // 32.
      const std::uint32_t in_flight = tcb.snd_nxt - tcb.snd_una;
      // The device can shrink its window below what is in flight; 1200 bytes out against a window
      // of 1000 means no room, not a huge number.
      const std::uint32_t room = tcb.snd_wnd > in_flight ? tcb.snd_wnd - in_flight : 0;
      // With 5000 bytes left, a window of 3000, 1000 in flight and a cap of 1220, this sends 1220;
      // the next pass has room for 780.
      std::size_t n = std::min<std::size_t>({data.size() - done, room, send_cap(tcb)});
      if (room > 0 || in_flight > 0) tcb.probe_at.reset();
      if (n == 0 && room == 0 && in_flight == 0) {
        // The device's window is closed and nothing is out to bring its next window
        // update: an update it sent may be lost, so push one byte into the closed window
        // now and then; its answer tells the window, and the byte goes in once it opens.
        const Deadline now = SteadyClock::now();
        // The first pass only arms the timer. The probe byte is ordinary data from data, so once
        // sent it counts as in flight and run_timers repeats it if it goes unanswered.
        if (!tcb.probe_at) tcb.probe_at = now + tcb.rto;
        else if (now >= *tcb.probe_at) n = 1;
      }
      if (n == 0) {
        // The deadline is looked at only when nothing can be sent, so a call that still makes
        // progress is not cut short.
        if (SteadyClock::now() >= deadline)
          throw DeviceError(DeviceErrorCode::timeout,
                            fmt::format("timed out waiting for the device to take data on port {}", tcb.remote_port));
        pump(deadline);
        continue;
      }
      tcb.probe_at.reset();
      send_data(tcb, data.subspan(done, n));
      done += n;
    }
  }

  // Buffered bytes are handed out before an error or the device's FIN is reported, so data that
  // arrived ahead of the end is not lost. Zero comes back only for an empty out or a passed
  // deadline.
  std::size_t read(TcpControlBlock& tcb, std::span<std::uint8_t> out, Deadline deadline) EXCLUDES(mutex_) {
    if (out.empty()) return 0;
    MutexLock lock(mutex_);
    for (;;) {
      if (tcb.buffered() > 0) {
        const std::size_t n = std::min(out.size(), tcb.buffered());
        std::memcpy(out.data(), tcb.rx.data() + tcb.rx_offset, n);
        tcb.rx_offset += n;
        if (tcb.rx_offset == tcb.rx.size()) {
          tcb.rx.clear();
          tcb.rx_offset = 0;
        } else if (tcb.rx_offset > tcb.rx.size() / 2) {
          // Erasing only past the halfway mark moves fewer bytes than were read: of 1000 bytes,
          // reading 501 moves 499.
          tcb.rx.erase(tcb.rx.begin(), tcb.rx.begin() + static_cast<std::ptrdiff_t>(tcb.rx_offset));
          tcb.rx_offset = 0;
        }
        maybe_update_window(tcb);
        return n;
      }
      if (!tcb.error.empty()) throw DeviceError(tcb.error);
      if (tcb.peer_finished)
        throw DeviceError(DeviceErrorCode::device_gone,
                          fmt::format("the device closed the connection to port {}", tcb.remote_port));
      check_link();
      // A deadline already past still gets what is buffered, but does not look at the link again.
      if (SteadyClock::now() >= deadline) return 0;
      pump(deadline);
    }
  }

  // Sends our FIN after the data already sent and does not wait for its acknowledgement. A second
  // call finds fin_sent set and sends nothing. With orphan, the block may leave connections_ as
  // soon as the connection is over, here or later in handle.
  void close(TcpControlBlock& tcb, bool orphan) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (orphan) tcb.orphaned = true;
    if (!tcb.fin_sent && link_failure_.empty() && tcb.error.empty()) {
      using S = TcpControlBlock::State;
      if (tcb.state == S::established || tcb.state == S::close_wait) {
        try {
          // The FIN takes one sequence number. The block is updated before sending, so it is
          // closed for writing even if send throws; the failure is only logged because the
          // handle's destructor comes through here too.
          tcb.snd_nxt += 1;
          tcb.fin_sent = true;
          tcb.state = tcb.state == S::established ? S::fin_wait_1 : S::last_ack;
          send(tcb, tcp_flags::fin | tcp_flags::ack, tcb.snd_nxt - 1, {});
          if (!tcb.retransmit_at) tcb.retransmit_at = SteadyClock::now() + tcb.rto;
        } catch (const DeviceError& e) {
          logger.debug("closing the connection to port {}: {}", tcb.remote_port, e.what());
        }
      }
    }
    if (tcb.orphaned && (tcb.state == TcpControlBlock::State::closed || !tcb.error.empty() || !link_failure_.empty() ||
                         tcb.state == TcpControlBlock::State::syn_sent))
      connections_.erase(tcb.local_port);
  }

  // Keeps acknowledgements and retransmissions moving while no connection is being used. Reaching
  // the deadline is the normal end; a dead link throws.
  void poll(Deadline deadline) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (SteadyClock::now() < deadline && link_failure_.empty()) pump(deadline);
    check_link();
  }

  std::string failure() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return link_failure_;
  }

 private:
  std::uint16_t send_cap(const TcpControlBlock& tcb) const { return std::min(send_cap_, tcb.peer_mss); }

  std::uint16_t allocate_port() REQUIRES(mutex_) {
    // The range 49152 to 65535 holds 16384 ports, so this many tries visit each one once.
    for (int tries = 0; tries < 16384; ++tries) {
      std::uint16_t p = next_port_;
      next_port_ = next_port_ == 65535 ? first_ephemeral_port : static_cast<std::uint16_t>(next_port_ + 1);
      if (!connections_.count(p)) return p;
    }
    throw DeviceError("no free local port in the tunnel");
  }

  void check_link() REQUIRES(mutex_) {
    if (!link_failure_.empty()) throw DeviceError(DeviceErrorCode::device_gone, link_failure_);
  }

  std::uint16_t window(const TcpControlBlock& tcb) const { return receive_window(tcb, options_.receive_buffer); }

  // Builds and sends one segment from the block. Moving snd_nxt, filling unacked and arming timers
  // are left to the callers, which lets retransmit send old sequence numbers again.
  void send(TcpControlBlock& tcb, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> payload,
            bool with_mss = false) REQUIRES(mutex_) {
    TcpSegment s;
    s.source = local_;
    s.destination = remote_;
    s.source_port = tcb.local_port;
    s.destination_port = tcb.remote_port;
    s.seq = seq;
    s.flags = flags;
    if (flags & tcp_flags::ack) s.ack = tcb.rcv_nxt;
    s.window = window(tcb);
    if (with_mss) s.mss = our_mss_;
    s.payload.assign(payload.begin(), payload.end());
    // Remembers the right edge just promised: rcv_nxt 5000 with a window of 60000 gives 65000.
    // maybe_update_window measures new room against it.
    if (flags & tcp_flags::ack) tcb.rcv_adv = tcb.rcv_nxt + s.window;
    send_raw(s);
  }

  void send_raw(const TcpSegment& s) REQUIRES(mutex_) {
    // A failed send ends the link for every connection, not just the one sending.
    try {
      link_->send_packet(encode_tcp_packet(s));
    } catch (const DeviceError& e) {
      fail_link(e.what());
      throw DeviceError(DeviceErrorCode::device_gone, link_failure_);
    }
  }

  // Called by handle_segment, under the lock pump holds.
  void send_ack(TcpControlBlock& tcb) override REQUIRES(mutex_) { send(tcb, tcp_flags::ack, tcb.snd_nxt, {}); }

  // New bytes at snd_nxt; they stay in tcb.unacked until the device acknowledges them.
  void send_data(TcpControlBlock& tcb, std::span<const std::uint8_t> data) REQUIRES(mutex_) {
    tcb.unacked.insert(tcb.unacked.end(), data.begin(), data.end());
    // Taken before snd_nxt moves, as the segment starts at the old value.
    const std::uint32_t seq = tcb.snd_nxt;
    tcb.snd_nxt += static_cast<std::uint32_t>(data.size());
    if (!tcb.timed_end) start_timing(tcb, tcb.snd_nxt);
    if (!tcb.retransmit_at) tcb.retransmit_at = SteadyClock::now() + tcb.rto;
    send(tcb, tcp_flags::ack | tcp_flags::psh, seq, data);
  }

  // Times one segment at a time for the round trip; a retransmission spoils the timing.
  void start_timing(TcpControlBlock& tcb, std::uint32_t end) REQUIRES(mutex_) {
    tcb.timed_end = end;
    tcb.timed_since = SteadyClock::now();
    if (!tcb.retransmit_at) tcb.retransmit_at = tcb.timed_since + tcb.rto;
  }

  // The oldest segment the device has not acknowledged, sent again: our SYN, the first
  // bytes of tcb.unacked, or our FIN.
  void retransmit(TcpControlBlock& tcb) override REQUIRES(mutex_) {
    // After a resend an acknowledgement could answer either copy, so the measured delay would mean
    // nothing.
    tcb.timed_end.reset();
    if (tcb.state == TcpControlBlock::State::syn_sent) {
      send(tcb, tcp_flags::syn, tcb.iss, {}, /*with_mss=*/true);
    } else if (!tcb.unacked.empty()) {
      // Cuts from the front of unacked without regard to the original segments: three
      // unacknowledged 300-byte writes can go out as one segment of 900.
      const std::size_t n = std::min<std::size_t>(tcb.unacked.size(), send_cap(tcb));
      send(tcb, tcp_flags::ack | tcp_flags::psh, tcb.snd_una, std::span<const std::uint8_t>(tcb.unacked.data(), n));
    } else if (tcb.fin_sent && tcb.snd_una != tcb.snd_nxt) {
      // Reached only when all data is acknowledged, so the FIN is the one number left, just below
      // snd_nxt.
      send(tcb, tcp_flags::fin | tcp_flags::ack, tcb.snd_nxt - 1, {});
    }
    tcb.retransmit_at = SteadyClock::now() + tcb.rto;
  }

  // After a segment from the device: measure the round trip and restart or stop the
  // retransmission timer when it acknowledged something new.
  void after_ack(TcpControlBlock& tcb, std::uint32_t snd_una_before) REQUIRES(mutex_) {
    // A duplicate acknowledgement leaves the running timer alone.
    if (tcb.snd_una == snd_una_before) return;
    const Deadline now = SteadyClock::now();
    if (tcb.timed_end && seq_le(*tcb.timed_end, tcb.snd_una)) {
      // At least one microsecond, because an srtt of zero means that nothing was measured yet.
      const auto sample = std::max(std::chrono::duration_cast<std::chrono::microseconds>(now - tcb.timed_since),
                                   std::chrono::microseconds(1));
      if (tcb.srtt.count() == 0) {
        // A first sample of 80 ms gives srtt 80 and rttvar 40, hence an rto of 240 ms.
        tcb.srtt = sample;
        tcb.rttvar = sample / 2;
      } else {
        // The deviation uses the old srtt, so it is updated first. A next sample of 120 ms has
        // delta 40: rttvar stays 40, srtt becomes 85 and rto 245 ms.
        const auto delta = tcb.srtt > sample ? tcb.srtt - sample : sample - tcb.srtt;
        tcb.rttvar = (3 * tcb.rttvar + delta) / 4;
        tcb.srtt = (7 * tcb.srtt + sample) / 8;
      }
      tcb.timed_end.reset();
    }
    // Runs even without a new sample, so fresh progress undoes the doubling done by run_timers.
    // Before the first measurement the longer rto stays.
    if (tcb.srtt.count() > 0) tcb.rto = std::clamp(tcb.srtt + 4 * tcb.rttvar, min_rto, max_rto);
    if (tcb.snd_una == tcb.snd_nxt) tcb.retransmit_at.reset();
    else tcb.retransmit_at = now + tcb.rto;
  }

  // Sends again what has waited a whole time-out for its acknowledgement, backing off.
  void run_timers() REQUIRES(mutex_) {
    const Deadline now = SteadyClock::now();
    // Collected first, because a failing retransmit empties connections_ through fail_link; the
    // shared pointers keep the blocks alive meanwhile.
    std::vector<std::shared_ptr<TcpControlBlock>> due;
    for (const auto& [port, tcb] : connections_)
      if (tcb->retransmit_at && now >= *tcb->retransmit_at) due.push_back(tcb);
    for (const auto& tcb : due) {
      if (tcb->state == TcpControlBlock::State::closed || !tcb->error.empty() || tcb->snd_una == tcb->snd_nxt) {
        tcb->retransmit_at.reset();
        continue;
      }
      // A time-out of 1 s becomes 2 s, then 4 s, and stays there. Tries are not counted; the
      // waiting callers' deadlines decide when to give up.
      tcb->rto = std::min(tcb->rto * 2, max_rto);
      tcb->duplicate_acks = 0;
      // Partial acknowledgements from here on point at the next lost segment.
      if (tcb->state != TcpControlBlock::State::syn_sent) tcb->recover = tcb->snd_nxt;
      retransmit(*tcb);
    }
  }

  // After the application read: tell the device about the room once it is worth a segment.
  void maybe_update_window(TcpControlBlock& tcb) REQUIRES(mutex_) {
    if (tcb.state == TcpControlBlock::State::syn_sent || tcb.state == TcpControlBlock::State::closed || tcb.peer_finished)
      return;
    const std::uint32_t edge = tcb.rcv_nxt + window(tcb);
    // Keeps small reads from sending a segment each. With a 65535-byte buffer and an our_mss_ of
    // 1220, the edge must move by 2440 bytes.
    const std::uint32_t threshold = std::min<std::uint32_t>(options_.receive_buffer / 2, 2u * our_mss_);
    if (seq_gt(edge, tcb.rcv_adv) && edge - tcb.rcv_adv >= threshold && link_failure_.empty()) {
      // The bytes are already taken out of rx, so throwing here would lose them for the reader.
      // fail_link has recorded the failure and a later call reports it.
      try {
        send_ack(tcb);
      } catch (const DeviceError&) {
      }
    }
  }

  void fail_link(const std::string& reason) REQUIRES(mutex_) {
    // The first reason wins, and a connection that already has its own error keeps it. Clearing
    // the map frees no block still held by a handle.
    if (!link_failure_.empty()) return;
    link_failure_ = "the tunnel to the device is gone: " + reason;
    for (auto& [port, tcb] : connections_)
      if (tcb->error.empty()) tcb->error = link_failure_;
    connections_.clear();
  }

  // Receives and handles at most one packet, waiting no longer than a slice.
  void pump(Deadline deadline) REQUIRES(mutex_) {
    check_link();
    // The lock is held while receiving, so the slice also bounds how long an idle link keeps other
    // threads out.
    const Deadline slice = std::min(deadline, SteadyClock::now() + pump_slice);
    std::optional<Bytes> packet;
    try {
      packet = link_->receive_packet(slice);
    } catch (const DeviceError& e) {
      fail_link(e.what());
      throw DeviceError(DeviceErrorCode::device_gone, link_failure_);
    }
    if (!packet) {
      run_timers();
      // Let a thread waiting for the lock in; this thread carries on after it.
      mutex_.unlock();
      // Another thread may have changed anything in the gap, so callers test their conditions
      // again after each pump.
      mutex_.lock();
      return;
    }
    std::optional<TcpSegment> segment;
    try {
      segment = decode_tcp_packet(*packet);
    } catch (const DeviceError& e) {
      // Treated like a loss: nothing is acknowledged, so the device will send the data again.
      logger.debug("dropping a packet from the device: {}", e.what());
    }
    if (segment && segment->source == remote_ && segment->destination == local_) handle(*segment);
    // Comes after handle, so an acknowledgement just received stops its timer before the timer is
    // judged overdue.
    run_timers();
  }

  void handle(const TcpSegment& seg) REQUIRES(mutex_) {
    auto it = connections_.find(seg.destination_port);
    // The map knows only our port, so the device's port has to match as well; otherwise the
    // segment belongs to no connection.
    if (it == connections_.end() || it->second->remote_port != seg.source_port) {
      reset_unknown(seg);
      return;
    }
    auto tcb = it->second;  // keeps it alive while the map may change
    const std::uint32_t snd_una_before = tcb->snd_una;
    handle_segment(*tcb, seg, *this, options_.receive_buffer);
    after_ack(*tcb, snd_una_before);
    // While the application still holds its handle the entry stays, which also keeps its local
    // port from being given out again.
    if (tcb->orphaned && (tcb->state == TcpControlBlock::State::closed || !tcb->error.empty()))
      connections_.erase(tcb->local_port);
  }

  void reset_unknown(const TcpSegment& seg) override REQUIRES(mutex_) {
    // Resets are not answered, or two ends could keep resetting each other.
    if (seg.has(tcp_flags::rst)) return;
    TcpSegment r;
    r.source = local_;
    r.destination = remote_;
    r.source_port = seg.destination_port;
    r.destination_port = seg.source_port;
    if (seg.has(tcp_flags::ack)) {
      // The reset takes the number the sender expects next from us, which makes it acceptable
      // there.
      r.seq = seg.ack;
      r.flags = tcp_flags::rst;
    } else {
      // With no acknowledgement to go by, the reset acknowledges the whole segment instead: a SYN
      // with seq 1000 gets ack 1001.
      r.ack = seg.seq + seg.sequence_length();
      r.flags = tcp_flags::rst | tcp_flags::ack;
    }
    try {
      send_raw(r);
    } catch (const DeviceError&) {
    }
  }

  // Guards everything below that changes, and every connection's control block.
  Mutex mutex_;
  // The pointer never changes; the lock protects the link it points to.
  const std::unique_ptr<PacketLink> link_ PT_GUARDED_BY(mutex_);
  const Ipv6Address local_;
  const Ipv6Address remote_;
  TcpStack::Options options_;  // set in the constructor only
  std::uint16_t our_mss_ = 1220;
  std::uint16_t send_cap_ = 1220;
  std::mt19937_64 rng_ GUARDED_BY(mutex_);
  std::uint16_t next_port_ GUARDED_BY(mutex_) = first_ephemeral_port;
  // Keyed by local port. Handles share the blocks, so erasing an entry only stops segments from
  // reaching that connection.
  std::map<std::uint16_t, std::shared_ptr<TcpControlBlock>> connections_ GUARDED_BY(mutex_);
  // Empty while the link works; once set, it is not cleared again.
  std::string link_failure_ GUARDED_BY(mutex_);
};

TcpConnection::TcpConnection(std::shared_ptr<TcpStackCore> core, std::shared_ptr<TcpControlBlock> tcb)
    : core_(std::move(core)), tcb_(std::move(tcb)) {}

// The core may keep the block after this, until the closing exchange with the device is over.
TcpConnection::~TcpConnection() { core_->close(*tcb_, /*orphan=*/true); }

void TcpConnection::write(std::span<const std::uint8_t> data) { core_->write(*tcb_, data); }

std::size_t TcpConnection::read(std::span<std::uint8_t> out, Deadline deadline) { return core_->read(*tcb_, out, deadline); }

void TcpConnection::close() { core_->close(*tcb_, /*orphan=*/false); }

std::uint16_t TcpConnection::local_port() const { return tcb_->local_port; }
std::uint16_t TcpConnection::remote_port() const { return tcb_->remote_port; }

TcpStack::TcpStack(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu)
    : TcpStack(std::move(link), local, remote, mtu, Options{}) {}

TcpStack::TcpStack(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu,
                   Options options)
    : core_(std::make_shared<TcpStackCore>(std::move(link), local, remote, mtu, options)) {}

// Open connections hold core_ too and go on working after the stack object is gone.
TcpStack::~TcpStack() = default;

std::unique_ptr<TcpConnection> TcpStack::connect(std::uint16_t port, Deadline deadline) {
  auto tcb = core_->connect(port, deadline);
  return std::unique_ptr<TcpConnection>(new TcpConnection(core_, std::move(tcb)));
}

void TcpStack::poll(Deadline deadline) { core_->poll(deadline); }

std::string TcpStack::failure() const { return core_->failure(); }

}  // namespace velorin::ios
