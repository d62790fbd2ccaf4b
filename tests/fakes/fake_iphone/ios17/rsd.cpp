/*
 * Plays the device's side of remote service discovery. make_rsd_handshake builds the message that
 * describes the device and lists its services with their ports; serve_rsd runs a RemoteXpcServer
 * that answers the host's opening messages and sends that handshake once per connection. A host
 * takes the port for the developer tools from this list, so a service left out of it cannot be
 * discovered.
 */
#include "fakes/fake_iphone/ios17/rsd.h"

#include <random>

#include "fakes/fake_iphone/ios17/remote_xpc_server.h"

namespace fake_iphone::ios17 {

namespace {

// Sets the version and variant bits of a random (version 4) UUID: in byte 6 the high four bits
// become 4, so 0xab turns into 0x4b, and in byte 8 the top two bits become 10, so 0xff turns into
// 0xbf.
XpcUuid random_uuid() {
  std::random_device device;
  XpcUuid uuid;
  for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(device());
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

// The port goes out as text, not as a number: 50000 becomes "50000". An empty properties
// dictionary is left out altogether.
XpcEntry service(const std::string& name, const std::string& entitlement, std::uint16_t port,
                 XpcDictionary properties) {
  XpcDictionary entry = {{"Entitlement", entitlement}, {"Port", std::to_string(port)}};
  if (!properties.empty()) entry.push_back({"Properties", std::move(properties)});
  return {name, std::move(entry)};
}

// Version 0 means the service states none, and the ServiceVersion entry is omitted.
XpcDictionary lockdown_properties(bool uses_remote_xpc, std::int64_t version = 0) {
  XpcDictionary properties;
  if (version) properties.push_back({"ServiceVersion", version});
  properties.push_back({"UsesRemoteXPC", uses_remote_xpc});
  return properties;
}

}  // namespace

XpcValue make_rsd_handshake(const RsdDeviceInfo& device, const RsdPorts& ports) {
  const std::string trusted = "com.apple.mobile.lockdown.remote.trusted";
  XpcDictionary services;
  std::uint16_t port = ports.first_other;
  // Ports are handed out in listing order, so adding or removing a service shifts those after it.
  // From 50000, the CoreDeviceProxy shim gets 50003 with the developer services listed and 50002
  // without. Up to ten numbers are used, and ports.dvt must lie outside them.
  auto next_port = [&port] { return port++; };
  services.push_back(service("com.apple.coredevice.appservice", "com.apple.private.CoreDevice.canInstallCustomerContent",
                             next_port(),
                             {{"Features", XpcArray{"com.apple.coredevice.feature.launchapplication",
                                                    "com.apple.coredevice.feature.listprocesses"}},
                              {"ServiceVersion", std::int64_t{1}},
                              {"UsesRemoteXPC", true}}));
  services.push_back(service("com.apple.afc.shim.remote", trusted, next_port(), lockdown_properties(false)));
  // Port 0 means no developer tools: both services that depend on them disappear from the list.
  if (ports.dvt) {
    services.push_back(service("com.apple.dt.testmanagerd.remote", "com.apple.private.dt.testmanagerd.client",
                               next_port(), lockdown_properties(false)));
    services.push_back(service(dvt_service_name, "com.apple.private.dt.instruments.dtservicehub.client", ports.dvt,
                               {{"Features", XpcArray{"com.apple.dt.profile"}}, {"version", std::int64_t{1}}}));
  }
  services.push_back(service("com.apple.internal.devicecompute.CoreDeviceProxy.shim.remote", trusted, next_port(),
                             lockdown_properties(false)));
  services.push_back(service("com.apple.internal.dt.coredevice.untrusted.tunnelservice",
                             "com.apple.dt.coredevice.tunnelservice.client", next_port(),
                             lockdown_properties(true, 2)));
  services.push_back(service("com.apple.misagent.shim.remote", trusted, next_port(), lockdown_properties(false)));
  services.push_back(service(trusted, trusted, next_port(), lockdown_properties(false, 1)));
  services.push_back(service("com.apple.mobile.lockdown.remote.untrusted", "com.apple.mobile.lockdown.remote.untrusted",
                             next_port(), lockdown_properties(false, 1)));
  services.push_back(service("com.apple.mobile.notification_proxy.shim.remote", trusted, next_port(),
                             lockdown_properties(false)));
  services.push_back(service("com.apple.syslog_relay.shim.remote", trusted, next_port(), lockdown_properties(false)));

  XpcDictionary properties = {
      {"AppleInternal", false},
      {"BuildVersion", device.build_version},
      {"CPUArchitecture", "arm64e"},
      {"DeviceClass", "iPhone"},
      {"DeviceSupportsLockdown", true},
      {"HumanReadableProductVersionString", device.product_version},
      {"OSVersion", device.product_version},
      {"ProductName", "iPhone OS"},
      {"ProductType", device.product_type},
      {"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
      {"SensitivePropertiesVisible", true},
      {"SerialNumber", device.serial_number},
      {"ThinningProductType", device.product_type},
      {"UniqueDeviceID", device.udid},
  };
  // The UUID is drawn when the handshake is built, so connections served with the same value show
  // the same UUID.
  return XpcDictionary{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{5}},
      {"Properties", std::move(properties)},
      {"Services", std::move(services)},
      {"UUID", random_uuid()},
  };
}

// The two flags last for one connection. Typically the host's first dictionary gets an empty one
// back, its bodyless 0x200 message gets 0x201 and the handshake, and a Handshake of its own after
// that gets no second copy.
std::string serve_rsd(ByteStream& stream, const XpcValue& handshake, const std::function<void()>& on_handshake_sent) {
  bool handshake_sent = false;
  bool root_answered = false;
  RemoteXpcServer server(stream, [&](RemoteXpcServer& s, std::int32_t stream_id, const XpcMessage& message) {
    if (stream_id == xpc_reply_channel) {
      // The reply channel is only opened, by answering the host's init message in kind; anything
      // else on it is ignored.
      if (message.flags & xpc_flag::init_handshake)
        s.send(xpc_reply_channel, {xpc_flag::always_set | xpc_flag::init_handshake, 0, std::nullopt});
      return;
    }
    if (stream_id != xpc_root_channel) return;
    // The first root message with a body is answered this way whatever it contains, and it goes no
    // further, so even a Handshake arriving first would not trigger ours.
    if (!root_answered && message.body) {
      // The host's opening empty dictionary.
      root_answered = true;
      s.send(xpc_root_channel, {xpc_flag::always_set, 0, XpcDictionary{}});
      return;
    }
    bool channel_ready = !message.body && (message.flags & 0x200);
    bool host_handshake = message.body && message.body->find("MessageType") &&
                          *message.body->find("MessageType") == XpcValue("Handshake");
    if (channel_ready) s.send(xpc_root_channel, {0x201, 0, std::nullopt});
    // Either message may come first, and the flag keeps the second from sending the handshake
    // again.
    if ((channel_ready || host_handshake) && !handshake_sent) {
      handshake_sent = true;
      s.send(xpc_root_channel, {xpc_flag::always_set | xpc_flag::data, 1, handshake});
      // Runs on the server's thread with the handshake queued; the bytes are written after this
      // handler returns, so a callback that blocks delays them.
      if (on_handshake_sent) on_handshake_sent();
    }
  });
  return server.run();
}

}  // namespace fake_iphone::ios17
