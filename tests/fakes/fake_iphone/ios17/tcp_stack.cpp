/*
 * Plays the accepting side of TCP over packets handed in by the caller. handle_packet parses a
 * packet, finds its connection by remote address and both ports, updates the state and sends
 * replies through the sink. One mutex in TcpCore guards all of this, and the core's methods expect
 * it held, except run_timer, which takes it itself. The sink is therefore called under the lock
 * and must not call back into the stack. Each completed handshake starts a handler thread whose
 * blocking reads and writes wait on a shared condition variable, while a timer thread drives
 * retransmission.
 */
#include "fakes/fake_iphone/ios17/tcp_stack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

namespace fake_iphone::ios17 {

namespace {

using Clock = std::chrono::steady_clock;

// This is larger than the biggest window that can be advertised, so the peer keeps seeing 65535
// until more than 196609 bytes wait unread.
constexpr std::size_t receive_capacity = 256 * 1024;
constexpr std::size_t send_capacity = 1024 * 1024;
constexpr std::uint32_t max_window = 65535;  // no window scaling
constexpr std::size_t max_connections = 256;
constexpr auto initial_rto = std::chrono::milliseconds(300);
constexpr auto max_rto = std::chrono::milliseconds(3000);
constexpr int max_timeouts = 8;  // then the peer is taken for gone
constexpr auto timer_tick = std::chrono::milliseconds(50);

// Sequence-space comparison: the signed distance from b to a.
std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

struct ConnectionKey {
  Ipv6Address remote_address;
  std::uint16_t remote_port;
  std::uint16_t local_port;
  bool operator<(const ConnectionKey& other) const {
    return std::tie(remote_address.bytes, remote_port, local_port) <
           std::tie(other.remote_address.bytes, other.remote_port, other.local_port);
  }
};

}  // namespace

struct TcpConnection::State {
  ConnectionKey key;
  bool established = false;  // false while the handshake is still open
  bool reset = false;        // reset by the peer, aborted here, given up, or the stack shut down
  bool removed = false;      // no longer in the stack's table

  // Sending.
  std::uint32_t iss = 0;
  // snd_nxt - snd_una is the sequence space in flight, including a FIN that was sent. The front of
  // send_buffer is the byte numbered snd_una, so the two must advance together.
  std::uint32_t snd_una = 0;
  std::uint32_t snd_nxt = 0;
  std::uint32_t snd_wnd = 0;
  std::uint16_t peer_mss = 0;
  std::deque<std::uint8_t> send_buffer;  // every byte from snd_una on: unacknowledged, then unsent
  bool app_closed = false;
  bool fin_sent = false;
  bool fin_acked = false;
  int duplicate_acks = 0;
  std::optional<Clock::time_point> rto_deadline;
  Clock::duration rto = initial_rto;
  int timeouts = 0;

  // Receiving.
  std::uint32_t rcv_nxt = 0;
  std::deque<std::uint8_t> receive_buffer;
  bool fin_received = false;
  // The window in the last segment sent, which is what the peer believes; read_some compares the
  // real space with it.
  std::uint32_t advertised_window = 0;

  // Both directions have ended and our FIN is acknowledged. The connection then leaves the table
  // at once, so later segments for its key are treated as unknown.
  bool finished() const { return fin_sent && fin_acked && fin_received; }
};

namespace detail {

// Connections hold a shared_ptr to the core, so it can outlive the stack. The table points back at
// the connections, and that cycle is broken when remove() or stop() drops the entries.
struct TcpCore : std::enable_shared_from_this<TcpCore> {
  Ipv6Address local;
  std::uint16_t mtu;
  TcpStack::PacketSink sink;

  mutable std::mutex mutex;
  std::condition_variable changed;  // connection state moved: readers and writers re-check
  std::map<ConnectionKey, std::shared_ptr<TcpConnection>> connections;
  std::map<std::uint16_t, TcpStack::AcceptHandler> listeners;
  TcpStackStats stats;
  std::mt19937 random{std::random_device{}()};
  bool stopping = false;

  // The done flag shows that a thread is about to end, so it can be joined under the mutex without
  // a long wait.
  struct HandlerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<HandlerThread> handlers;
  std::thread timer;
  std::condition_variable timer_wake;

  // 60 is the 40-byte IPv6 header plus a 20-byte TCP header: an MTU of 1280 leaves 1220.
  std::uint16_t our_mss() const { return static_cast<std::uint16_t>(mtu > 60 ? mtu - 60 : 0); }

  std::uint32_t receive_window(const TcpConnection::State& s) const {
    std::size_t free = receive_capacity - std::min(receive_capacity, s.receive_buffer.size());
    return static_cast<std::uint32_t>(std::min<std::size_t>(free, max_window));
  }

  void emit(TcpConnection::State& s, std::uint8_t flags, std::uint32_t seq,
            std::vector<std::uint8_t> payload = {}, std::optional<std::uint16_t> mss = std::nullopt) {
    TcpSegment segment;
    segment.source = local;
    segment.destination = s.key.remote_address;
    segment.source_port = s.key.local_port;
    segment.destination_port = s.key.remote_port;
    segment.seq = seq;
    segment.ack = (flags & tcp_flag::ack) ? s.rcv_nxt : 0;
    segment.flags = flags;
    // Recorded for every segment, so it always matches what the peer was last told. snd_nxt is
    // left alone here: callers advance it when the segment takes sequence space.
    s.advertised_window = receive_window(s);
    segment.window = static_cast<std::uint16_t>(s.advertised_window);
    segment.mss = mss;
    segment.payload = std::move(payload);
    if (flags & tcp_flag::rst) ++stats.resets_sent;
    sink(build_tcp_packet(segment));
  }

  void send_ack(TcpConnection::State& s) { emit(s, tcp_flag::ack, s.snd_nxt); }

  void send_reset_for(const TcpSegment& in) {
    // Answering a reset with a reset could bounce between the two ends forever.
    if (in.has(tcp_flag::rst)) return;
    TcpSegment out;
    out.source = local;
    out.destination = in.source;
    out.source_port = in.destination_port;
    out.destination_port = in.source_port;
    // The reset must carry numbers the sender will accept: its own acknowledgement number if it
    // gave one, otherwise an acknowledgement of all it sent. A bare SYN with seq 100 is answered
    // with ack 101.
    if (in.has(tcp_flag::ack)) {
      out.seq = in.ack;
      out.flags = tcp_flag::rst;
    } else {
      out.seq = 0;
      out.ack = in.seq + in.sequence_length();
      out.flags = tcp_flag::rst | tcp_flag::ack;
    }
    ++stats.resets_sent;
    sink(build_tcp_packet(out));
  }

  void arm_timer(TcpConnection::State& s) {
    // An earlier deadline stays, so sending more data doesn't postpone the timeout of the oldest
    // unacknowledged byte.
    if (!s.rto_deadline) s.rto_deadline = Clock::now() + s.rto;
  }

  // Sends what the peer's window allows; the FIN once everything is sent after a close.
  // `probe` lets one byte through a zero window.
  void pump(TcpConnection::State& s, bool probe = false) {
    if (!s.established || s.reset) return;
    for (;;) {
      std::uint32_t in_flight = s.snd_nxt - s.snd_una;
      // Index in send_buffer of the first unsent byte; a FIN takes a sequence number but no buffer
      // space. With 3000 bytes buffered and 1220 in flight, 1780 are unsent. At a segment size of
      // 1220 and an open window they go out as 1220 and then 560, the last one with PSH.
      std::size_t sent_data = in_flight - (s.fin_sent ? 1 : 0);
      std::size_t unsent = s.send_buffer.size() - sent_data;
      if (unsent > 0 && !s.fin_sent) {
        std::uint32_t window = std::max<std::uint32_t>(s.snd_wnd, probe ? 1 : 0);
        if (in_flight >= window) {
          // With nothing in flight no acknowledgement is due, so only the timer can get a stalled
          // connection moving if the peer's window update is lost.
          if (in_flight == 0) arm_timer(s);  // zero window: probe it later
          break;
        }
        std::size_t n = std::min<std::size_t>({unsent, window - in_flight, s.peer_mss});
        auto from = s.send_buffer.begin() + static_cast<std::ptrdiff_t>(sent_data);
        std::vector<std::uint8_t> payload(from, from + static_cast<std::ptrdiff_t>(n));
        std::uint8_t flags = tcp_flag::ack | (n == unsent ? tcp_flag::psh : 0);
        emit(s, flags, s.snd_nxt, std::move(payload));
        s.snd_nxt += static_cast<std::uint32_t>(n);
        arm_timer(s);
        // One byte per probe is enough; the next pass obeys the real window again.
        probe = false;
        continue;
      }
      // The FIN waits until the buffer is fully sent, because its sequence number must follow the
      // last byte.
      if (unsent == 0 && s.app_closed && !s.fin_sent) {
        emit(s, tcp_flag::fin | tcp_flag::ack, s.snd_nxt);
        s.snd_nxt += 1;
        s.fin_sent = true;
        arm_timer(s);
      }
      break;
    }
  }

  void remove(TcpConnection::State& s) {
    if (s.removed) return;
    s.removed = true;
    connections.erase(s.key);
    changed.notify_all();
  }

  void reset_connection(TcpConnection::State& s) {
    s.reset = true;
    s.rto_deadline.reset();
    remove(s);
  }

  void accept(const TcpSegment& syn) {
    auto listener = listeners.find(syn.destination_port);
    if (listener == listeners.end() || connections.size() >= max_connections || stopping) {
      ++stats.connections_refused;
      send_reset_for(syn);
      return;
    }
    auto state = std::make_unique<TcpConnection::State>();
    state->key = {syn.source, syn.source_port, syn.destination_port};
    state->iss = static_cast<std::uint32_t>(random());
    state->snd_una = state->iss;
    // The SYN itself takes one sequence number, so data starts at iss + 1.
    state->snd_nxt = state->iss + 1;
    state->snd_wnd = syn.window;
    state->peer_mss = std::min<std::uint16_t>(syn.mss.value_or(1220), our_mss());
    // A segment size of 0 would make pump() send empty segments without end.
    if (state->peer_mss == 0) state->peer_mss = 1;
    state->rcv_nxt = syn.seq + 1;
    auto connection = std::make_shared<TcpConnection>(shared_from_this(), std::move(state));
    TcpConnection::State& s = *connection->state_;
    // The entry exists before the handshake completes, so half-open connections count towards
    // max_connections too. The handler starts only on the final acknowledgement.
    connections[s.key] = connection;
    emit(s, tcp_flag::syn | tcp_flag::ack, s.iss, {}, our_mss());
    arm_timer(s);
  }

  void start_handler(const std::shared_ptr<TcpConnection>& connection) {
    ++stats.connections_accepted;
    // Finished threads are joined here, whenever a new one starts, so the list doesn't grow with
    // every connection ever served.
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (*it->done) {
        it->thread.join();
        it = handlers.erase(it);
      } else {
        ++it;
      }
    }
    auto handler = listeners[connection->state_->key.local_port];
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([handler, connection, done] {
      handler(connection);
      // A handler may return without closing; this makes sure the peer still gets the remaining
      // data and a FIN.
      connection->close();
      *done = true;
    });
    handlers.push_back({std::move(thread), done});
  }

  void handle_ack(const std::shared_ptr<TcpConnection>& connection, const TcpSegment& in) {
    TcpConnection::State& s = *connection->state_;
    if (!s.established) {
      if (in.ack != s.iss + 1) {
        send_reset_for(in);
        return;
      }
      s.established = true;
      s.snd_una = s.iss + 1;
      s.snd_wnd = in.window;
      s.rto_deadline.reset();
      s.rto = initial_rto;
      s.timeouts = 0;
      start_handler(connection);
      // The caller goes on to handle_data, so a payload that came with this acknowledgement isn't
      // lost.
      return;
    }
    if (seq_diff(in.ack, s.snd_nxt) > 0) {
      send_ack(s);  // acknowledges what was never sent
      return;
    }
    std::int32_t advanced = seq_diff(in.ack, s.snd_una);
    if (advanced > 0) {
      std::uint32_t acked_data = static_cast<std::uint32_t>(advanced);
      // A FIN in flight is the last number before snd_nxt and has no byte in the buffer. If 1000
      // bytes and a FIN are acknowledged, advanced is 1001 and 1000 bytes are erased.
      if (s.fin_sent && in.ack == s.snd_nxt) {
        s.fin_acked = true;
        acked_data -= 1;
      }
      acked_data = std::min<std::uint32_t>(acked_data, static_cast<std::uint32_t>(s.send_buffer.size()));
      s.send_buffer.erase(s.send_buffer.begin(), s.send_buffer.begin() + acked_data);
      s.snd_una = in.ack;
      s.duplicate_acks = 0;
      s.rto = initial_rto;
      s.timeouts = 0;
      s.rto_deadline.reset();
      // Progress restarts the timer at the initial timeout for whatever is still in flight.
      if (s.snd_nxt != s.snd_una) arm_timer(s);
      s.snd_wnd = in.window;
      changed.notify_all();
    } else if (advanced == 0) {
      // This keeps a connection alive while its peer holds the window at zero but still answers
      // the probes.
      s.timeouts = 0;  // the peer is alive
      bool outstanding = s.snd_nxt != s.snd_una;
      // An empty segment that repeats the acknowledgement and the window while data is in flight
      // hints at a loss. The third in a row resends without waiting for the timer. A changed
      // window is just an update, so the comparison must come before snd_wnd is overwritten below.
      if (outstanding && in.payload.empty() && !in.has(tcp_flag::fin) && in.window == s.snd_wnd) {
        if (++s.duplicate_acks == 3) go_back(s);
      }
      s.snd_wnd = in.window;
    }
  }

  // Resends everything unacknowledged, from snd_una on.
  void go_back(TcpConnection::State& s, bool probe = false) {
    ++stats.retransmissions;
    s.duplicate_acks = 0;
    s.snd_nxt = s.snd_una;
    // pump() must be free to send the FIN again after the data. Left set with nothing in flight,
    // the flag would also make its in_flight - 1 wrap around.
    if (s.fin_sent && !s.fin_acked) s.fin_sent = false;
    s.rto_deadline.reset();
    pump(s, probe);
  }

  void handle_data(TcpConnection::State& s, const TcpSegment& in) {
    bool carries = !in.payload.empty() || in.has(tcp_flag::fin);
    if (!carries) {
      // A keep-alive probe: an empty segment from before what we expect next.
      if (seq_diff(in.seq, s.rcv_nxt) < 0) send_ack(s);
      return;
    }
    std::int32_t old = seq_diff(s.rcv_nxt, in.seq);  // bytes of the payload already received
    std::size_t size = in.payload.size();
    // Segments beyond a gap aren't stored: the repeated acknowledgement asks the peer to resend
    // from rcv_nxt. A segment with no new bytes still passes if it brings the first FIN.
    if (old < 0 || static_cast<std::size_t>(old) > size ||
        (static_cast<std::size_t>(old) == size && (!in.has(tcp_flag::fin) || s.fin_received))) {
      send_ack(s);  // out of order, or a retransmission of what we have
      return;
    }
    // With rcv_nxt at 1000, a 300-byte segment starting at 900 has 100 old bytes and 200 fresh
    // ones.
    std::size_t fresh = size - static_cast<std::size_t>(old);
    std::size_t taken = 0;
    if (s.fin_received) {
      taken = fresh;  // nothing may follow a FIN
    } else if (s.app_closed) {
      taken = fresh;  // nobody reads any more: acknowledge and discard
    } else {
      std::size_t space = receive_capacity - std::min(receive_capacity, s.receive_buffer.size());
      // Bytes that don't fit stay unacknowledged, so the peer sends them again later.
      taken = std::min(fresh, space);
      auto from = in.payload.begin() + old;
      s.receive_buffer.insert(s.receive_buffer.end(), from, from + static_cast<std::ptrdiff_t>(taken));
    }
    s.rcv_nxt += static_cast<std::uint32_t>(taken);
    // The FIN counts only once every byte before it was taken; otherwise it is left for the peer
    // to resend with the rest.
    if (taken == fresh && in.has(tcp_flag::fin) && !s.fin_received) {
      s.rcv_nxt += 1;
      s.fin_received = true;
    }
    send_ack(s);
    changed.notify_all();
  }

  void handle_segment(const TcpSegment& in) {
    auto found = connections.find({in.source, in.source_port, in.destination_port});
    if (found == connections.end()) {
      if (in.has(tcp_flag::rst)) return;
      if (in.has(tcp_flag::syn) && !in.has(tcp_flag::ack)) {
        accept(in);
      } else {
        send_reset_for(in);
      }
      return;
    }
    // This copy keeps the connection alive if remove() erases its table entry further down.
    std::shared_ptr<TcpConnection> connection = found->second;
    TcpConnection::State& s = *connection->state_;

    if (in.has(tcp_flag::rst)) {
      std::int32_t offset = seq_diff(in.seq, s.rcv_nxt);
      // A reset must fall within the window last advertised, so a stale one from elsewhere in
      // sequence space can't end the connection.
      if (offset >= 0 && offset <= static_cast<std::int32_t>(std::max<std::uint32_t>(s.advertised_window, 1))) {
        ++stats.resets_received;
        reset_connection(s);
      }
      return;
    }
    if (in.has(tcp_flag::syn)) {
      if (!s.established && in.seq + 1 == s.rcv_nxt) {
        emit(s, tcp_flag::syn | tcp_flag::ack, s.iss, {}, our_mss());  // our SYN-ACK went missing
      } else {
        send_ack(s);
      }
      return;
    }
    if (!in.has(tcp_flag::ack)) return;
    handle_ack(connection, in);
    // The handshake may still be open after a wrong acknowledgement, and data isn't accepted
    // before it completes.
    if (!s.established || s.reset) return;
    handle_data(s, in);
    // The acknowledgement may have opened the window or freed space in flight, so waiting data or
    // the FIN can go now.
    pump(s);
    if (s.finished()) remove(s);
  }

  void on_timer() {
    auto now = Clock::now();
    // Due connections are collected first, because giving one up erases it from the map and would
    // break the loop over it.
    std::vector<std::shared_ptr<TcpConnection>> due;
    for (auto& [key, connection] : connections) {
      auto& s = *connection->state_;
      if (s.rto_deadline && *s.rto_deadline <= now) due.push_back(connection);
    }
    for (auto& connection : due) {
      auto& s = *connection->state_;
      // Cleared first, since arm_timer() keeps a deadline that is already set.
      s.rto_deadline.reset();
      if (++s.timeouts > max_timeouts) {
        emit(s, tcp_flag::rst | tcp_flag::ack, s.snd_nxt);
        reset_connection(s);
        continue;
      }
      // Against a silent peer the waits are 300, 600, 1200 and 2400 ms, then 3000 ms five times.
      // The ninth expiry gives up after about 19.5 seconds.
      s.rto = std::min<Clock::duration>(s.rto * 2, max_rto);
      if (!s.established) {
        ++stats.retransmissions;
        emit(s, tcp_flag::syn | tcp_flag::ack, s.iss, {}, our_mss());
        arm_timer(s);
      } else {
        go_back(s, /*probe=*/true);
      }
    }
  }

  // Every connection ends as if reset; nothing more is sent.
  void stop() {
    stopping = true;
    for (auto& [key, connection] : connections) {
      connection->state_->reset = true;
      // Set by hand because remove() would erase entries during the loop. The flags also turn
      // later calls of remove(), pump() and abort() into no-ops.
      connection->state_->removed = true;
      connection->state_->rto_deadline.reset();
    }
    connections.clear();
    changed.notify_all();
    timer_wake.notify_all();
  }

  void run_timer() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      timer_wake.wait_for(lock, timer_tick);
      // The wait releases the mutex, so stop() may have run meanwhile.
      if (!stopping) on_timer();
    }
  }
};

}  // namespace detail

// --- TcpConnection -------------------------------------------------------------------

TcpConnection::TcpConnection(std::shared_ptr<detail::TcpCore> core, std::unique_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}

TcpConnection::~TcpConnection() = default;

std::size_t TcpConnection::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(core_->mutex);
  State& s = *state_;
  core_->changed.wait(lock, [&] { return !s.receive_buffer.empty() || s.fin_received || s.reset || s.app_closed; });
  // Data received before a FIN or a reset is still delivered; 0 is returned only once the buffer
  // is empty or this side has closed.
  if (s.receive_buffer.empty() || s.app_closed) return 0;
  std::size_t n = std::min(buffer.size(), s.receive_buffer.size());
  std::copy_n(s.receive_buffer.begin(), n, buffer.begin());
  s.receive_buffer.erase(s.receive_buffer.begin(), s.receive_buffer.begin() + static_cast<std::ptrdiff_t>(n));
  // Tell the peer about the space once it is worth a segment.
  std::uint32_t window = core_->receive_window(s);
  // A window update is sent when the peer believes there is less than one segment of room, or when
  // at least 32767 bytes were gained. With 10000 advertised and a segment size of 1220, that means
  // a window of 42767. Smaller gains wait for the next regular segment.
  if (!s.reset && !s.fin_received && window > s.advertised_window &&
      (s.advertised_window < s.peer_mss || window - s.advertised_window >= max_window / 2)) {
    core_->send_ack(s);
  }
  return n;
}

bool TcpConnection::write_all(std::span<const std::uint8_t> data) {
  std::unique_lock lock(core_->mutex);
  State& s = *state_;
  std::size_t done = 0;
  while (done < data.size()) {
    // The buffer also holds sent but unacknowledged bytes, so a full one blocks the writer until
    // handle_ack() erases some.
    core_->changed.wait(lock, [&] { return s.send_buffer.size() < send_capacity || s.reset || s.app_closed; });
    if (s.reset || s.app_closed) return false;
    std::size_t n = std::min(data.size() - done, send_capacity - s.send_buffer.size());
    s.send_buffer.insert(s.send_buffer.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                         data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    core_->pump(s);
  }
  // True means the data is queued, not that the peer has received it.
  return true;
}

void TcpConnection::close() {
  std::lock_guard lock(core_->mutex);
  State& s = *state_;
  if (s.app_closed) return;
  // From here on pump() may send the FIN after the queued data, blocked readers and writers give
  // up, and handle_data() discards what still arrives.
  s.app_closed = true;
  core_->pump(s);
  if (s.finished()) core_->remove(s);
  core_->changed.notify_all();
}

void TcpConnection::abort() {
  std::lock_guard lock(core_->mutex);
  State& s = *state_;
  if (s.reset) return;
  // A connection that has left the table has nothing to reset at the peer. Otherwise the reset
  // goes out before the state is torn down, and unsent data is dropped.
  if (!s.removed) core_->emit(s, tcp_flag::rst | tcp_flag::ack, s.snd_nxt);
  s.app_closed = true;
  core_->reset_connection(s);
}

// The key is set before the connection is shared and doesn't change afterwards, so these three
// need no lock.
std::uint16_t TcpConnection::local_port() const { return state_->key.local_port; }
std::uint16_t TcpConnection::remote_port() const { return state_->key.remote_port; }
Ipv6Address TcpConnection::remote_address() const { return state_->key.remote_address; }

// --- TcpStack ------------------------------------------------------------------------

TcpStack::TcpStack(Ipv6Address local_address, std::uint16_t mtu, PacketSink send_packet)
    : core_(std::make_shared<detail::TcpCore>()) {
  core_->local = local_address;
  core_->mtu = mtu;
  core_->sink = std::move(send_packet);
  // The thread starts last, when the fields it uses are set. It borrows the core by plain pointer,
  // which holds because shutdown() joins it before the stack lets go of the core.
  core_->timer = std::thread([core = core_.get()] { core->run_timer(); });
}

TcpStack::~TcpStack() { shutdown(); }

void TcpStack::listen(std::uint16_t port, AcceptHandler handler) {
  std::lock_guard lock(core_->mutex);
  // A second call for a port replaces the handler. The lookup happens when a handshake completes,
  // so connections still opening get the new one.
  core_->listeners[port] = std::move(handler);
}

void TcpStack::handle_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(core_->mutex);
  ++core_->stats.packets_received;
  if (core_->stopping) return;
  auto segment = parse_tcp_packet(packet);
  if (!segment || segment->destination != core_->local) {
    ++core_->stats.packets_dropped;
    return;
  }
  core_->handle_segment(*segment);
}

void TcpStack::shutdown() {
  std::list<detail::TcpCore::HandlerThread> handlers;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stopping) {
      core_->stop();
    }
    // The threads are taken out under the lock but joined without it, because the timer and the
    // closing handlers need the mutex to finish. A handler must not call shutdown() itself, as it
    // would join its own thread.
    handlers.swap(core_->handlers);
  }
  if (core_->timer.joinable()) core_->timer.join();
  for (auto& handler : handlers) handler.thread.join();
  std::lock_guard lock(core_->mutex);
  core_->listeners.clear();
}

TcpStackStats TcpStack::stats() const {
  std::lock_guard lock(core_->mutex);
  return core_->stats;
}

std::size_t TcpStack::open_connections() const {
  std::lock_guard lock(core_->mutex);
  // Connections whose handshake is still open are counted as well.
  return core_->connections.size();
}

}  // namespace fake_iphone::ios17
