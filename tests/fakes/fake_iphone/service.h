// How device services plug into the fake: a service is a name lockdownd starts on
// request, a TLS mode, an availability rule and a handler that serves each client
// connection to the service's port. The built-in simulate-location and misagent
// services use exactly this interface; register more with
// FakeIphone::register_service() (for example an iOS 17 CoreDeviceProxy).
//
// Contract, kept stable:
//  - lockdownd answers StartService for a registered, available, not refused name
//    with a fresh port (and EnableServiceSSL when `tls` is not `none`);
//  - the first client that connects to that port (through usbmuxd, or over TCP for a
//    network-attached device) is handed to `handler` on a thread of its own, after
//    the TLS handshake when the service asks for one;
//  - the handler returns when it is done; the fake then closes the connection. Its
//    stream reports the end when the client leaves, the device is detached or the
//    fake stops, so a handler that stops on a failed read never outlives the fake.
#pragma once

#include "fakes/fake_iphone/byte_stream.h"
#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/journal.h"

#include <functional>
#include <string>

namespace fake_iphone {

class Device;

// How a service's connection is secured once a client has connected.
enum class ServiceTls {
  none,            // plaintext
  full,            // TLS from the first byte on, for the whole connection
  handshake_only,  // a TLS handshake, then plaintext (as some developer services do)
};

class ServiceContext {
 public:
  // Made by the fake for each connection.
  ServiceContext(std::string service, DeviceConfig device, ConnectionType connection, ByteStream& stream,
                 Journal& journal, Counters& counters, Device& device_state);

  const std::string& service() const { return service_; }
  // The device's configuration at the moment the client connected.
  const DeviceConfig& device() const { return device_; }
  // How the client reached the device.
  ConnectionType connection() const { return connection_; }
  ByteStream& stream() { return stream_; }
  Journal& journal() { return journal_; }
  Counters& counters() { return counters_; }
  // Changes the device's live configuration (what later connections and
  // FakeIphone::config() see), for services that change the device, such as
  // installing a provisioning profile. device() is updated too.
  void configure(const std::function<void(DeviceConfig&)>& change);
  // The device's live state behind its configuration (pairings, developer image,
  // nonce), for the fake's own services.
  Device& device_state() { return device_state_; }
  // The same connection, journaling under another service's name: for a service that
  // carries others, such as the iOS 17 tunnel carrying the developer tools service.
  ServiceContext with_service(std::string service) const;

  // Applies a location set or clear the way the device does: waits the device's
  // current set delay, records the event in the journal, and applies the device's
  // drop-after-N-sets fault. False means the device ends the connection now (the
  // handler returns; the event was journaled unless the connection ended during
  // the delay).
  bool apply_location_set(double latitude, double longitude, std::string latitude_text, std::string longitude_text);
  bool apply_location_clear();

 private:
  bool apply(LocationEvent event);

  std::string service_;
  DeviceConfig device_;
  ConnectionType connection_;
  ByteStream& stream_;
  Journal& journal_;
  Counters& counters_;
  Device& device_state_;
};

struct ServiceDefinition {
  std::string name;
  ServiceTls tls = ServiceTls::none;
  // Whether a device offers the service; empty: every device does. For other
  // devices StartService fails with "InvalidService", as for an unknown name.
  std::function<bool(const DeviceConfig&)> available;
  // Serves one client connection to the service's port.
  std::function<void(ServiceContext&)> handler;
};

}  // namespace fake_iphone
