/*
 * Gives tests a TUN device with the Linux kernel's own TCP/IP stack on the far side, in a separate
 * network namespace, and can put a tc netem queue on it. Opening follows a fixed order: namespace,
 * device, MTU, up, address, then a wait until that address can be bound. When one of these system
 * steps fails, the reason is returned in `missing` and no link is set, so callers look at
 * `missing` first.
 */
#include "support/kernel_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace velorin::tests {
namespace {

using ios::Bytes;
using ios::Deadline;
using ios::DeviceError;

// Reads errno, so it must run straight after the failing call, before another call can change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel's struct in6_ifreq (linux/ipv6.h), which clashes with the C library's headers.
struct AddressRequest {
  // The kernel reads this struct by its layout, so the order and sizes of the fields must stay as
  // they are.
  in6_addr address;
  std::uint32_t prefix_length;
  int interface_index;
};

// Owns the descriptor, which must be non-blocking: receive_packet relies on EAGAIN to reach its
// wait with the deadline. Each read or write carries one whole packet.
class TunLink final : public ios::PacketLink {
 public:
  explicit TunLink(int fd) : fd_(fd) {}
  ~TunLink() override { ::close(fd_); }

  void send_packet(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n == static_cast<ssize_t>(packet.size())) return;
      if (n < 0 && errno == EINTR) continue;
      // The kernel drops a packet its queue cannot take; TCP on both ends copes.
      if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return;
      throw DeviceError(n < 0 ? errno_text("writing to the TUN device") : "short write to the TUN device");
    }
  }

  std::optional<Bytes> receive_packet(Deadline deadline) override {
    Bytes buffer(65536);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) {
        // The top four bits of an IP packet hold the version: 0x60 gives 6, while an IPv4 packet's
        // 0x45 gives 4 and is skipped.
        if ((buffer[0] >> 4) != 6) continue;  // nothing but IPv6 is addressed to us
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) throw DeviceError(errno_text("reading the TUN device"));
      // Waiting comes only after an empty read, so a packet already queued is returned even when
      // the deadline has passed.
      if (!ios::wait_fd(static_cast<ios::NativeSocket>(fd_), ios::WaitFor::read, deadline)) return std::nullopt;
    }
  }

 private:
  int fd_;
};

// unshare moves only the calling thread, and threads it starts later inherit the namespace, so the
// first call belongs before any thread that needs the device. It is tried once; a failure is
// remembered and returned to later callers.
std::string enter_network_namespace() {
  static std::once_flag once;
  static std::string missing;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0)
      missing = errno_text("cannot create a network namespace (unshare(CLONE_NEWNET) needs root or CAP_SYS_ADMIN)");
  });
  return missing;
}

// A new address stays tentative for a moment even where no duplicate detection runs:
// wait until a socket may bind it.
std::string wait_until_usable(const ios::Ipv6Address& address) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, address.data(), 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int error = errno;
    ::close(fd);
    if (r == 0) return {};
    // Only EADDRNOTAVAIL means the address is still tentative; other errors end the wait at once.
    if (error != EADDRNOTAVAIL || std::chrono::steady_clock::now() >= end) {
      // close may have changed errno, so the error from bind is put back for the message.
      errno = error;
      return errno_text("the TUN device's address never became usable");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

KernelTun open_kernel_tun() {
  static std::atomic<int> next_device{0};
  KernelTun tun;
  if (tun.missing = enter_network_namespace(); !tun.missing.empty()) return tun;
  const int number = next_device++;
  tun.name = "vtun" + std::to_string(number);
  // Each device gets a /64 of its own: number 3 is vtun3, with fd00:0:0:3::1 for the kernel and
  // fd00:0:0:3::2 for the stack.
  tun.kernel_address = ios::parse_ipv6_address("fd00:0:0:" + std::to_string(number) + "::1");
  tun.stack_address = ios::parse_ipv6_address("fd00:0:0:" + std::to_string(number) + "::2");

  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    tun.missing = errno_text("cannot open /dev/net/tun");
    return tun;
  }
  // The link takes over the descriptor at once, so the early returns below close it.
  auto link = std::make_unique<TunLink>(fd);
  ifreq request{};
  // Without IFF_NO_PI each packet would have four extra bytes in front, and the version check in
  // receive_packet would read those.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, tun.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    tun.missing = errno_text("cannot create a TUN device (TUNSETIFF)");
    return tun;
  }

  // Up, with the kernel's address on it: an AF_INET6 socket carries both requests.
  const int control = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    tun.missing = errno_text("no IPv6 in the network namespace");
    return tun;
  }
  std::string failed;
  ifreq flags{};
  std::strncpy(flags.ifr_name, tun.name.c_str(), IFNAMSIZ - 1);
  flags.ifr_mtu = static_cast<int>(tun.mtu);
  if (::ioctl(control, SIOCSIFMTU, &flags) != 0) failed = errno_text("setting the TUN device's MTU");
  // ifr_mtu and ifr_flags share a union, so the flags may be filled in only after the MTU request
  // is done.
  flags.ifr_flags = IFF_UP;
  // The failed.empty() checks skip the later steps and keep the message of the first failure.
  if (failed.empty() && ::ioctl(control, SIOCSIFFLAGS, &flags) != 0) failed = errno_text("bringing the TUN device up");
  AddressRequest address{};
  std::memcpy(&address.address, tun.kernel_address.data(), 16);
  // The prefix of 64 also gives the kernel a route to the stack's address through this device.
  address.prefix_length = 64;
  address.interface_index = static_cast<int>(::if_nametoindex(tun.name.c_str()));
  if (failed.empty() && ::ioctl(control, SIOCSIFADDR, &address) != 0) failed = errno_text("addressing the TUN device");
  ::close(control);
  if (failed.empty()) failed = wait_until_usable(tun.kernel_address);
  if (!failed.empty()) {
    tun.missing = failed;
    return tun;
  }
  tun.link = std::move(link);
  return tun;
}

std::string add_netem(const KernelTun& tun, const std::string& arguments) {
  std::optional<std::string> tc = find_in_path("tc");
  for (const char* fallback : {"/usr/sbin/tc", "/sbin/tc"})  // sbin is not on every PATH
    if (!tc && ::access(fallback, X_OK) == 0) tc = fallback;
  if (!tc) return "tc is not installed (Debian's iproute2)";
  // A root queue shapes what the kernel sends out, so the faults hit packets on their way to the
  // stack and not the other direction. `add` fails when the device already has such a queue.
  std::vector<std::string> argv = {*tc, "qdisc", "add", "dev", tun.name, "root", "netem"};
  std::istringstream words(arguments);
  // The arguments are split at white space without any quoting: "delay 10ms loss 1%" becomes four
  // words.
  for (std::string word; words >> word;) argv.push_back(word);
  const ProcessResult r = run_process(argv, {}, std::chrono::seconds(10));
  if (r.exit_code == 0) return {};
  // tc's own error text is preferred; its trailing newline is trimmed so that it fits inside the
  // brackets.
  std::string why = r.err.empty() ? r.describe() : r.err;
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  return "tc netem is not available (" + why + ")";
}

}  // namespace velorin::tests
