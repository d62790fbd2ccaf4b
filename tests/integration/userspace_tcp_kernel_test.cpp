// Our userspace TCP against the Linux kernel's, joined by a TUN device in a network
// namespace of the test's own: echoes through loss, reordering and duplication, closed
// windows both ways, and the kernel's resets. Skips when it may not make the namespace
// or the device (it needs root).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "support/faulty_wire.h"
#include "support/kernel_tun.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

using namespace velorin::ios;
using namespace velorin::tests;
using namespace std::chrono_literals;

namespace {

Bytes pattern(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Waits for `done` with a cap, so that a stack that never gets there fails instead of hanging.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds cap) {
  const auto end = SteadyClock::now() + cap;
  while (!done()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A kernel TCP server in the namespace: listens on the kernel's address, serves one
// connection on its own thread with a plain blocking socket, then closes it.
class KernelServer {
 public:
  using Serve = std::function<void(int fd)>;

  KernelServer(const Ipv6Address& address, Serve serve, int receive_buffer = 0) {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)  // before listen, so that the window is small from the start
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, address.data(), 16);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error(std::string("kernel server: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval t{30, 0};  // a stalled test fails rather than hangs
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      serve(fd);
      ::close(fd);
    });
  }
  ~KernelServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never got a connection
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::size_t read_some(int fd, Bytes& buffer) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Echoes until the client closes its side.
void echo(int fd) {
  Bytes buffer(64 * 1024);
  while (std::size_t n = read_some(fd, buffer))
    if (!write_all(fd, std::span<const std::uint8_t>(buffer.data(), n))) return;
}

// The first offset where `got` differs from `want`, or nothing: one failure per stream
// instead of one per byte.
std::optional<std::size_t> first_difference(std::span<const std::uint8_t> want, std::span<const std::uint8_t> got) {
  auto [w, g] = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
  if (w == want.end() && g == got.end()) return std::nullopt;
  return static_cast<std::size_t>(w - want.begin());
}

class KernelTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    tun_ = open_kernel_tun();
    if (!tun_.link) GTEST_SKIP() << "needs a network namespace and a TUN device: " << tun_.missing;
  }

  // Our stack on the TUN device, behind a wire with the given faults.
  std::unique_ptr<TcpStack> make_stack(WireFaults faults = {}, std::uint64_t seed = 1) {
    auto wire = std::make_unique<FaultyWire>(std::move(tun_.link), faults, seed, log_);
    return std::make_unique<TcpStack>(std::move(wire), tun_.stack_address, tun_.kernel_address, tun_.mtu);
  }

  KernelTun tun_;
  std::shared_ptr<WireLog> log_ = std::make_shared<WireLog>();
};

TEST_F(KernelTcp, EchoesMegabytesInOrderThroughLossReorderingAndDuplication) {
  struct Case {
    const char* name;
    WireFaults faults;
    std::size_t size;
    const char* netem;  // the kernel's own faults on its packets towards us, where it has netem
  };
  const Case cases[] = {
      {"clean", {}, 1 << 20, nullptr},
      {"faulty", {.loss = 0.02, .duplicate = 0.01, .reorder = 0.03}, 4 << 20,
       "loss 1% duplicate 1% delay 1ms reorder 10% 50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!tun_.link) tun_ = open_kernel_tun();
    ASSERT_TRUE(tun_.link) << tun_.missing;
    log_ = std::make_shared<WireLog>();
    if (c.netem) {
      if (const std::string why = add_netem(tun_, c.netem); !why.empty())
        std::cout << "[ note ] " << why << "; the faults come from the test's wire alone\n";
    }
    KernelServer server(tun_.kernel_address, echo);
    auto stack = make_stack(c.faults, 17);
    auto conn = stack->connect(server.port(), deadline_in(10s));

    // Writes run ahead of the echo by a bounded amount, so that neither end's buffers can
    // fill with nobody reading them.
    const Bytes sent = pattern(c.size, 7);
    Bytes echoed;
    echoed.reserve(sent.size());
    Bytes buffer(64 * 1024);
    std::size_t written = 0;
    constexpr std::size_t chunk = 16 * 1024;
    constexpr std::size_t ahead = 48 * 1024;
    while (echoed.size() < sent.size()) {
      if (written < sent.size() && written - echoed.size() < ahead) {
        const std::size_t n = std::min(chunk, sent.size() - written);
        conn->write(std::span<const std::uint8_t>(sent.data() + written, n));
        written += n;
        continue;
      }
      const std::size_t n = conn->read(buffer, deadline_in(20s));
      ASSERT_GT(n, 0u) << "the echo stalled after " << echoed.size() << " of " << sent.size() << " bytes";
      echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const auto differs = first_difference(sent, echoed);
    EXPECT_FALSE(differs) << "the echo differs from byte " << *differs;

    // Our FIN, the server's close after it: the end of the stream, not a failure.
    conn->close();
    try {
      conn->read(buffer, deadline_in(10s));
      ADD_FAILURE() << "read past the end of the echo";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.code(), DeviceErrorCode::device_gone) << e.what();
    }

    if (c.faults.loss > 0) {
      EXPECT_GT(log_->ours.dropped, 0);
      EXPECT_GT(log_->theirs.dropped, 0);
      EXPECT_GT(log_->ours.retransmissions, 0) << "our lost segments were sent again";
      EXPECT_GT(log_->theirs.retransmissions, 0);
    }
    std::cout << "[ note ] " << c.name << ": our packets " << log_->ours.packets << " (dropped "
              << log_->ours.dropped << ", retransmitted " << log_->ours.retransmissions << "), the kernel's "
              << log_->theirs.packets << " (dropped " << log_->theirs.dropped << ", retransmitted "
              << log_->theirs.retransmissions << ")\n";
  }
}

TEST_F(KernelTcp, TheKernelsClosedWindowIsProbedUntilItReadsAgain) {
  // The server stops reading with a small buffer, so its window closes; it reads again only
  // after our probes have found the window closed, and the window update it sends then is
  // lost: only a later probe can find the window open.
  const Bytes sent = pattern(256 * 1024, 3);
  std::promise<Bytes> received;
  log_->theirs.drop_window_openings = 1;
  KernelServer server(
      tun_.kernel_address,
      [&](int fd) {
        wait_until([&] { return log_->ours.probes >= 2; }, 15s);
        Bytes all, buffer(64 * 1024);
        while (all.size() < sent.size()) {
          const std::size_t n = read_some(fd, buffer);
          if (n == 0) break;
          all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        received.set_value(std::move(all));
      },
      /*receive_buffer=*/4096);
  auto stack = make_stack();
  auto conn = stack->connect(server.port(), deadline_in(10s));
  auto got = received.get_future();
  conn->write(sent);  // returns once every byte is in the kernel's window
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const Bytes all = got.get();
  const auto differs = first_difference(sent, all);
  EXPECT_FALSE(differs) << "the server read something else from byte " << *differs;
  EXPECT_GT(log_->theirs.closed_windows, 0) << "the kernel's window closed";
  EXPECT_GE(log_->ours.probes, 2);
  EXPECT_EQ(log_->theirs.drop_window_openings, 0) << "the kernel's window update was lost";
}

TEST_F(KernelTcp, OurClosedWindowHoldsTheKernelUntilWeRead) {
  // We stop reading until our window is closed and the kernel has probed it; the update we
  // send when we read again is lost, so the kernel's next probe must find the window open.
  const Bytes sent = pattern(1 << 20, 5);
  KernelServer server(tun_.kernel_address, [&](int fd) { write_all(fd, sent); });
  log_->ours.drop_window_openings = 1;
  auto stack = make_stack();
  auto conn = stack->connect(server.port(), deadline_in(10s));
  ASSERT_TRUE(wait_until(
      [&] {
        stack->poll(deadline_in(20ms));
        return log_->theirs.probes >= 1;
      },
      15s))
      << "the kernel never probed our closed window";
  EXPECT_GT(log_->ours.closed_windows, 0);

  Bytes got, buffer(64 * 1024);
  while (got.size() < sent.size()) {
    const std::size_t n = conn->read(buffer, deadline_in(20s));
    ASSERT_GT(n, 0u) << "stalled after " << got.size() << " bytes";
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const auto differs = first_difference(sent, got);
  EXPECT_FALSE(differs) << "we read something else from byte " << *differs;
  EXPECT_EQ(log_->ours.drop_window_openings, 0) << "our window update was lost";
}

TEST_F(KernelTcp, AClosedPortIsRefused) {
  auto stack = make_stack();
  std::uint16_t port = 0;
  {
    KernelServer nobody(tun_.kernel_address, [](int) {});
    port = nobody.port();
  }  // closed again: the kernel answers the port with a reset
  try {
    stack->connect(port, deadline_in(5s));
    ADD_FAILURE() << "connected to a closed port";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.what(), "the device refused the connection to port " + std::to_string(port));
    EXPECT_NE(e.code(), DeviceErrorCode::timeout);
  }
}

TEST_F(KernelTcp, AResetMidStreamEndsReadingAndWritingAfterTheBytesBeforeIt) {
  KernelServer server(tun_.kernel_address, [&](int fd) {
    Bytes buffer(16);
    std::size_t got = 0;
    while (got < 5) got += read_some(fd, buffer);
    write_all(fd, Bytes{'b', 'e', 'f', 'o', 'r', 'e'});
    std::this_thread::sleep_for(50ms);  // let those bytes leave before the reset
    linger abort{1, 0};  // the server's close sends a reset instead of a FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  auto stack = make_stack();
  auto conn = stack->connect(server.port(), deadline_in(10s));
  conn->write(Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::string expected = "the device reset the connection to port " + std::to_string(server.port());

  Bytes got, buffer(16);
  try {
    for (;;) {
      const std::size_t n = conn->read(buffer, deadline_in(5s));
      ASSERT_GT(n, 0u) << "no reset came";
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(got, (Bytes{'b', 'e', 'f', 'o', 'r', 'e'})) << "the bytes before the reset are still read";
  try {
    conn->write(Bytes{'x'});
    ADD_FAILURE() << "wrote after the reset";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.what(), expected);
  }
}

}  // namespace
