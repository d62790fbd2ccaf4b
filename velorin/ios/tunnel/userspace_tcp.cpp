#include "velorin/ios/tunnel/userspace_tcp.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "velorin/base/logging.h"

namespace velorin::ios {
namespace {

const log::Logger logger("velorin.ios.tunnel");

bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }

constexpr std::uint16_t first_ephemeral_port = 49152;
// How long a waiting caller holds the stack before letting another thread in.
constexpr auto pump_slice = std::chrono::milliseconds(20);

}  // namespace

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

class TcpStackCore {
 public:
  TcpStackCore(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu,
               TcpStack::Options options)
      : link_(std::move(link)), local_(local), remote_(remote), options_(options) {
    options_.receive_buffer = std::clamp<std::uint32_t>(options_.receive_buffer, 1024, 65535);
    const std::uint32_t mtu_payload = mtu > 60 ? mtu - 60 : 536;
    our_mss_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu_payload, 65535 - 60));
    send_cap_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu_payload, options_.segment_cap));
    std::random_device rd;
    rng_.seed((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    next_port_ = static_cast<std::uint16_t>(first_ephemeral_port + rng_() % 8192);
  }

  std::mutex mutex;

  std::shared_ptr<TcpControlBlock> connect(std::uint16_t port, Deadline deadline) {
    std::unique_lock lock(mutex);
    check_link();
    auto tcb = std::make_shared<TcpControlBlock>();
    tcb->remote_port = port;
    tcb->local_port = allocate_port();
    tcb->iss = static_cast<std::uint32_t>(rng_());
    tcb->snd_una = tcb->iss;
    tcb->snd_nxt = tcb->iss + 1;
    connections_[tcb->local_port] = tcb;
    send(*tcb, tcp_flags::syn, tcb->iss, {}, /*with_mss=*/true);

    while (tcb->state == TcpControlBlock::State::syn_sent && tcb->error.empty()) {
      if (SteadyClock::now() >= deadline) {
        connections_.erase(tcb->local_port);
        send(*tcb, tcp_flags::rst, tcb->snd_nxt, {});
        throw DeviceError(fmt::format("timed out connecting to port {} on the device", port));
      }
      pump(lock, deadline);
    }
    if (!tcb->error.empty()) {
      connections_.erase(tcb->local_port);
      throw DeviceError(tcb->error);
    }
    return tcb;
  }

  void write(TcpControlBlock& tcb, std::span<const std::uint8_t> data) {
    std::unique_lock lock(mutex);
    const Deadline deadline = deadline_in(options_.write_timeout);
    std::size_t done = 0;
    while (done < data.size()) {
      if (!tcb.error.empty()) throw DeviceError(tcb.error);
      check_link();
      if (tcb.fin_sent || (tcb.state != TcpControlBlock::State::established &&
                           tcb.state != TcpControlBlock::State::close_wait))
        throw DeviceError(fmt::format("the connection to port {} is closed for writing", tcb.remote_port));
      const std::uint32_t in_flight = tcb.snd_nxt - tcb.snd_una;
      const std::uint32_t room = tcb.snd_wnd > in_flight ? tcb.snd_wnd - in_flight : 0;
      const std::size_t n = std::min<std::size_t>({data.size() - done, room, send_cap(tcb)});
      if (n == 0) {
        if (SteadyClock::now() >= deadline)
          throw DeviceError(fmt::format("timed out waiting for the device to take data on port {}", tcb.remote_port));
        pump(lock, deadline);
        continue;
      }
      send(tcb, tcp_flags::ack | tcp_flags::psh, tcb.snd_nxt, data.subspan(done, n));
      tcb.snd_nxt += static_cast<std::uint32_t>(n);
      done += n;
    }
  }

  std::size_t read(TcpControlBlock& tcb, std::span<std::uint8_t> out, Deadline deadline) {
    if (out.empty()) return 0;
    std::unique_lock lock(mutex);
    for (;;) {
      if (tcb.buffered() > 0) {
        const std::size_t n = std::min(out.size(), tcb.buffered());
        std::memcpy(out.data(), tcb.rx.data() + tcb.rx_offset, n);
        tcb.rx_offset += n;
        if (tcb.rx_offset == tcb.rx.size()) {
          tcb.rx.clear();
          tcb.rx_offset = 0;
        } else if (tcb.rx_offset > tcb.rx.size() / 2) {
          tcb.rx.erase(tcb.rx.begin(), tcb.rx.begin() + static_cast<std::ptrdiff_t>(tcb.rx_offset));
          tcb.rx_offset = 0;
        }
        maybe_update_window(tcb);
        return n;
      }
      if (!tcb.error.empty()) throw DeviceError(tcb.error);
      if (tcb.peer_finished) throw DeviceError(fmt::format("the device closed the connection to port {}", tcb.remote_port));
      check_link();
      if (SteadyClock::now() >= deadline) return 0;
      pump(lock, deadline);
    }
  }

  void close(TcpControlBlock& tcb, bool orphan) {
    std::unique_lock lock(mutex);
    if (orphan) tcb.orphaned = true;
    if (!tcb.fin_sent && link_failure_.empty() && tcb.error.empty()) {
      using S = TcpControlBlock::State;
      if (tcb.state == S::established || tcb.state == S::close_wait) {
        try {
          send(tcb, tcp_flags::fin | tcp_flags::ack, tcb.snd_nxt, {});
          tcb.snd_nxt += 1;
          tcb.fin_sent = true;
          tcb.state = tcb.state == S::established ? S::fin_wait_1 : S::last_ack;
        } catch (const DeviceError& e) {
          logger.debug("closing the connection to port {}: {}", tcb.remote_port, e.what());
        }
      }
    }
    if (tcb.orphaned && (tcb.state == TcpControlBlock::State::closed || !tcb.error.empty() || !link_failure_.empty() ||
                         tcb.state == TcpControlBlock::State::syn_sent))
      connections_.erase(tcb.local_port);
  }

  void poll(Deadline deadline) {
    std::unique_lock lock(mutex);
    while (SteadyClock::now() < deadline && link_failure_.empty()) pump(lock, deadline);
    check_link();
  }

  std::string failure() {
    std::lock_guard lock(mutex);
    return link_failure_;
  }

 private:
  std::uint16_t send_cap(const TcpControlBlock& tcb) const { return std::min(send_cap_, tcb.peer_mss); }

  std::uint16_t allocate_port() {
    for (int tries = 0; tries < 16384; ++tries) {
      std::uint16_t p = next_port_;
      next_port_ = next_port_ == 65535 ? first_ephemeral_port : static_cast<std::uint16_t>(next_port_ + 1);
      if (!connections_.count(p)) return p;
    }
    throw DeviceError("no free local port in the tunnel");
  }

  void check_link() {
    if (!link_failure_.empty()) throw DeviceError(link_failure_);
  }

  std::uint16_t window(const TcpControlBlock& tcb) const {
    const std::size_t used = tcb.buffered();
    return static_cast<std::uint16_t>(used >= options_.receive_buffer ? 0 : options_.receive_buffer - used);
  }

  void send(TcpControlBlock& tcb, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> payload,
            bool with_mss = false) {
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
    if (flags & tcp_flags::ack) tcb.rcv_adv = tcb.rcv_nxt + s.window;
    send_raw(s);
  }

  void send_raw(const TcpSegment& s) {
    try {
      link_->send_packet(encode_tcp_packet(s));
    } catch (const DeviceError& e) {
      fail_link(e.what());
      throw DeviceError(link_failure_);
    }
  }

  void send_ack(TcpControlBlock& tcb) { send(tcb, tcp_flags::ack, tcb.snd_nxt, {}); }

  // After the application read: tell the device about the room once it is worth a segment.
  void maybe_update_window(TcpControlBlock& tcb) {
    if (tcb.state == TcpControlBlock::State::syn_sent || tcb.state == TcpControlBlock::State::closed || tcb.peer_finished)
      return;
    const std::uint32_t edge = tcb.rcv_nxt + window(tcb);
    const std::uint32_t threshold = std::min<std::uint32_t>(options_.receive_buffer / 2, 2u * our_mss_);
    if (seq_gt(edge, tcb.rcv_adv) && edge - tcb.rcv_adv >= threshold && link_failure_.empty()) {
      try {
        send_ack(tcb);
      } catch (const DeviceError&) {
      }
    }
  }

  void fail_link(const std::string& reason) {
    if (!link_failure_.empty()) return;
    link_failure_ = "the tunnel to the device is gone: " + reason;
    for (auto& [port, tcb] : connections_)
      if (tcb->error.empty()) tcb->error = link_failure_;
    connections_.clear();
  }

  // Receives and handles at most one packet, waiting no longer than a slice.
  void pump(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    check_link();
    const Deadline slice = std::min(deadline, SteadyClock::now() + pump_slice);
    std::optional<Bytes> packet;
    try {
      packet = link_->receive_packet(slice);
    } catch (const DeviceError& e) {
      fail_link(e.what());
      throw DeviceError(link_failure_);
    }
    if (!packet) {
      // Let a thread waiting for the lock in; this thread carries on after it.
      lock.unlock();
      lock.lock();
      return;
    }
    std::optional<TcpSegment> segment;
    try {
      segment = decode_tcp_packet(*packet);
    } catch (const DeviceError& e) {
      logger.debug("dropping a packet from the device: {}", e.what());
      return;
    }
    if (!segment || segment->source != remote_ || segment->destination != local_) return;
    handle(*segment);
  }

  void handle(const TcpSegment& seg) {
    auto it = connections_.find(seg.destination_port);
    if (it == connections_.end() || it->second->remote_port != seg.source_port) {
      reset_unknown(seg);
      return;
    }
    auto tcb = it->second;  // keeps it alive while the map may change
    using S = TcpControlBlock::State;
    if (tcb->state == S::syn_sent) {
      handle_syn_sent(*tcb, seg);
    } else {
      handle_synchronized(*tcb, seg);
    }
    if (tcb->orphaned && (tcb->state == S::closed || !tcb->error.empty())) connections_.erase(tcb->local_port);
  }

  void reset_unknown(const TcpSegment& seg) {
    if (seg.has(tcp_flags::rst)) return;
    TcpSegment r;
    r.source = local_;
    r.destination = remote_;
    r.source_port = seg.destination_port;
    r.destination_port = seg.source_port;
    if (seg.has(tcp_flags::ack)) {
      r.seq = seg.ack;
      r.flags = tcp_flags::rst;
    } else {
      r.ack = seg.seq + seg.sequence_length();
      r.flags = tcp_flags::rst | tcp_flags::ack;
    }
    try {
      send_raw(r);
    } catch (const DeviceError&) {
    }
  }

  void handle_syn_sent(TcpControlBlock& tcb, const TcpSegment& seg) {
    const bool ack_ok = seg.has(tcp_flags::ack) && seg.ack == tcb.iss + 1;
    if (seg.has(tcp_flags::ack) && !ack_ok) {
      if (!seg.has(tcp_flags::rst)) reset_unknown(seg);
      return;
    }
    if (seg.has(tcp_flags::rst)) {
      if (ack_ok) {
        tcb.error = fmt::format("the device refused the connection to port {}", tcb.remote_port);
        tcb.state = TcpControlBlock::State::closed;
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
    tcb.state = TcpControlBlock::State::established;
    if (!seg.payload.empty() || seg.has(tcp_flags::fin)) {
      receive_data(tcb, seg, seg.seq + 1);
    } else {
      send_ack(tcb);
    }
  }

  void handle_synchronized(TcpControlBlock& tcb, const TcpSegment& seg) {
    using S = TcpControlBlock::State;
    if (tcb.state == S::closed) return;
    const std::uint32_t wnd = std::max<std::uint32_t>(window(tcb), 1);
    const bool in_window = seq_le(tcb.rcv_nxt, seg.seq) && seq_lt(seg.seq, tcb.rcv_nxt + wnd);
    if (seg.has(tcp_flags::rst)) {
      if (in_window || seg.seq == tcb.rcv_nxt) {
        tcb.error = fmt::format("the device reset the connection to port {}", tcb.remote_port);
        tcb.state = S::closed;
      }
      return;
    }
    if (seg.has(tcp_flags::syn)) {
      // The SYN-ACK again (our ACK of it was lost or late) or something out of place: restate
      // where we are.
      send_ack(tcb);
      return;
    }
    if (!seg.has(tcp_flags::ack)) return;
    if (seq_gt(seg.ack, tcb.snd_nxt)) {  // acknowledges what we never sent
      send_ack(tcb);
      return;
    }
    if (seq_gt(seg.ack, tcb.snd_una)) tcb.snd_una = seg.ack;
    if (seq_lt(tcb.snd_wl1, seg.seq) || (tcb.snd_wl1 == seg.seq && seq_le(tcb.snd_wl2, seg.ack))) {
      tcb.snd_wnd = seg.window;
      tcb.snd_wl1 = seg.seq;
      tcb.snd_wl2 = seg.ack;
    }
    if (tcb.fin_sent && seg.ack == tcb.snd_nxt) {
      if (tcb.state == S::fin_wait_1) tcb.state = S::fin_wait_2;
      else if (tcb.state == S::closing || tcb.state == S::last_ack) tcb.state = S::closed;
    }
    if (!seg.payload.empty() || seg.has(tcp_flags::fin)) {
      receive_data(tcb, seg, seg.seq);
    } else if (seq_lt(seg.seq, tcb.rcv_nxt)) {
      send_ack(tcb);  // a keep-alive probe (one behind what we took): show we are still here
    }
  }

  // Takes the payload (and FIN) of a segment whose first payload byte has sequence number
  // `seq`, and acknowledges.
  void receive_data(TcpControlBlock& tcb, const TcpSegment& seg, std::uint32_t seq) {
    using S = TcpControlBlock::State;
    std::span<const std::uint8_t> data(seg.payload);
    const std::uint32_t fin_at = seq + static_cast<std::uint32_t>(data.size());
    if (!tcb.peer_finished) {
      if (seq_lt(seq, tcb.rcv_nxt)) {  // a duplicate, at least at the front
        const std::uint32_t skip = tcb.rcv_nxt - seq;
        data = skip >= data.size() ? std::span<const std::uint8_t>() : data.subspan(skip);
        seq = tcb.rcv_nxt;
      }
      const std::uint32_t wnd = window(tcb);
      const std::uint32_t offset = seq - tcb.rcv_nxt;
      if (offset < wnd && !data.empty()) {
        data = data.subspan(0, std::min<std::size_t>(data.size(), wnd - offset));
        if (offset == 0) {
          accept(tcb, data);
          drain_out_of_order(tcb);
        } else if (tcb.out_of_order_bytes + data.size() <= options_.receive_buffer) {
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
    if (tcb.state != S::closed || tcb.peer_finished) send_ack(tcb);
  }

  void accept(TcpControlBlock& tcb, std::span<const std::uint8_t> data) {
    tcb.rx.insert(tcb.rx.end(), data.begin(), data.end());
    tcb.rcv_nxt += static_cast<std::uint32_t>(data.size());
  }

  // Moves stored segments that now join the in-order bytes. Sequence numbers wrap, so the
  // map's order is not the stream's: look for any entry at or before rcv_nxt.
  void drain_out_of_order(TcpControlBlock& tcb) {
    for (bool moved = true; moved && !tcb.out_of_order.empty();) {
      moved = false;
      for (auto it = tcb.out_of_order.begin(); it != tcb.out_of_order.end(); ++it) {
        if (seq_gt(it->first, tcb.rcv_nxt)) continue;
        const std::uint32_t skip = tcb.rcv_nxt - it->first;
        Bytes bytes = std::move(it->second);
        tcb.out_of_order_bytes -= bytes.size();
        tcb.out_of_order.erase(it);
        if (skip < bytes.size()) {
          const std::size_t n = std::min<std::size_t>(bytes.size() - skip, window(tcb));
          accept(tcb, std::span<const std::uint8_t>(bytes.data() + skip, n));
        }
        moved = true;
        break;
      }
    }
  }

  void take_fin(TcpControlBlock& tcb) {
    using S = TcpControlBlock::State;
    tcb.rcv_nxt += 1;
    tcb.peer_finished = true;
    tcb.early_fin.reset();
    switch (tcb.state) {
      case S::established: tcb.state = S::close_wait; break;
      case S::fin_wait_1: tcb.state = S::closing; break;
      case S::fin_wait_2: tcb.state = S::closed; break;
      default: break;
    }
  }

  std::unique_ptr<PacketLink> link_;
  Ipv6Address local_;
  Ipv6Address remote_;
  TcpStack::Options options_;
  std::uint16_t our_mss_ = 1220;
  std::uint16_t send_cap_ = 1220;
  std::mt19937_64 rng_;
  std::uint16_t next_port_ = first_ephemeral_port;
  std::map<std::uint16_t, std::shared_ptr<TcpControlBlock>> connections_;
  std::string link_failure_;
};

TcpConnection::TcpConnection(std::shared_ptr<TcpStackCore> core, std::shared_ptr<TcpControlBlock> tcb)
    : core_(std::move(core)), tcb_(std::move(tcb)) {}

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

TcpStack::~TcpStack() = default;

std::unique_ptr<TcpConnection> TcpStack::connect(std::uint16_t port, Deadline deadline) {
  auto tcb = core_->connect(port, deadline);
  return std::unique_ptr<TcpConnection>(new TcpConnection(core_, std::move(tcb)));
}

void TcpStack::poll(Deadline deadline) { core_->poll(deadline); }

std::string TcpStack::failure() const { return core_->failure(); }

}  // namespace velorin::ios
