// Throughput of our userspace TCP against the Linux kernel's through a TUN device in a
// private network namespace (needs root), on a clean link and through loss, reordering
// and duplication. Reports bytes per second in each direction.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/faulty_wire.h"
#include "support/kernel_tun.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

using namespace velorin::ios;
using namespace velorin::tests;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t transfer = 8 << 20;

// Arguments: 0 = our stack sends to the kernel, 1 = the kernel sends to us; 0 = clean
// link, 1 = 2% loss, 1% duplication, 3% reordering each way.
void BM_TunThroughput(benchmark::State& state) {
  const bool from_kernel = state.range(0) == 1;
  const WireFaults faults = state.range(1) == 1 ? WireFaults{.loss = 0.02, .duplicate = 0.01, .reorder = 0.03}
                                                 : WireFaults{};
  KernelTun tun = open_kernel_tun();
  if (!tun.link) {
    state.SkipWithError(("needs a network namespace and a TUN device: " + tun.missing).c_str());
    return;
  }
  TcpStack stack(std::make_unique<FaultyWire>(std::move(tun.link), faults, 11, std::make_shared<WireLog>()),
                 tun.stack_address, tun.kernel_address, tun.mtu);

  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, tun.kernel_address.data(), 16);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 4);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin6_port);

  const Bytes payload(transfer, 0x5a);
  Bytes buffer(64 * 1024);
  for (auto _ : state) {
    // The kernel's end: takes everything until our FIN, or sends everything and closes.
    std::thread server([&] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::vector<std::uint8_t> sink(64 * 1024);
      if (from_kernel) {
        for (std::size_t done = 0; done < payload.size();) {
          const ssize_t n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      } else {
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
        }
      }
      ::close(fd);
    });
    std::size_t moved = 0;
    try {
      auto conn = stack.connect(port, deadline_in(10s));
      if (!from_kernel) {
        conn->write(payload);
        moved = payload.size();
        conn->close();
      }
      for (;;) {  // until the kernel closes: then it has taken, or sent, everything
        const std::size_t n = conn->read(buffer, deadline_in(30s));
        if (n == 0) break;
        moved += n;
      }
    } catch (const DeviceError& e) {
      if (e.code() != DeviceErrorCode::device_gone) state.SkipWithError(e.what());
    }
    server.join();
    if (moved != payload.size()) {
      state.SkipWithError("the transfer stopped short");
      break;
    }
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer));
}
BENCHMARK(BM_TunThroughput)
    ->ArgNames({"from_kernel", "faulty"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
