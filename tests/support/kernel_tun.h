// Joins a userspace TCP/IPv6 stack to the Linux kernel's own: a TUN device in a network
// namespace private to this process, the kernel's address on it, every packet the kernel
// sends towards the other address readable from the device. Needs root (or CAP_NET_ADMIN
// with user namespaces) and /dev/net/tun; without them the answer says what is missing.
#pragma once

#include <memory>
#include <string>

#include "velorin/ios/tunnel/packet_link.h"
#include "velorin/ios/tunnel/tcp_segment.h"

namespace velorin::tests {

struct KernelTun {
  std::unique_ptr<ios::PacketLink> link;  // null when the device could not be made
  std::string missing;                    // why not, for a test's skip message
  std::string name;                       // the device's name, for ip and tc
  ios::Ipv6Address kernel_address{};      // the kernel's end: its sockets listen here
  ios::Ipv6Address stack_address{};       // ours: the kernel routes it through the device
  std::uint32_t mtu = 1500;
};

// Moves the calling process into a network namespace of its own the first time (before it
// starts threads that should stay outside), then makes a fresh device, up and addressed.
// The device goes away when the link is destroyed.
KernelTun open_kernel_tun();

// Adds `tc qdisc ... netem` with the given arguments (e.g. "loss 2% reorder 5%") to the
// device's outgoing queue, which holds the kernel's packets towards our stack. Returns
// the reason when tc or the kernel's netem is not there.
std::string add_netem(const KernelTun& tun, const std::string& arguments);

}  // namespace velorin::tests
