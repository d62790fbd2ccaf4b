// Everything the fake's protocol servers share: the devices and their attachments
// (one per connection type), usbmuxd's pair record store and BUID, the listeners
// that hear of attaches and detaches, the registered services, and every live
// connection so that detaching a device or stopping the fake ends them.
// Thread-safe: the public API of FakeIphone and the serving threads call in.
#pragma once

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/device.h"
#include "fakes/fake_iphone/journal.h"
#include "fakes/fake_iphone/service.h"
#include "fakes/fake_iphone/tcp_endpoints.h"
#include "fakes/fake_iphone/thread_group.h"
#include "fakes/fake_iphone/usbmux_protocol.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake_iphone {

// Where a client's connection to a device port leads.
struct Route {
  std::shared_ptr<Device> device;
  uint32_t attachment_id = 0;
  ConnectionType connection = ConnectionType::usb;
  std::optional<PendingService> service;  // empty: lockdownd
};

class Registry {
 public:
  // `developer_image_mounted`: the start state of devices whose configuration leaves it open.
  Registry(Journal& journal, Counters& counters, ThreadGroup& threads, std::chrono::milliseconds read_timeout,
           std::string system_buid, bool developer_image_mounted);
  ~Registry();

  // Ends every connection and listening socket; nothing new is served afterwards.
  void stop();

  Journal& journal() { return journal_; }
  Counters& counters() { return counters_; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  const std::string& system_buid() const { return system_buid_; }

  // Devices.
  uint32_t attach(const DeviceConfig& config);
  // False when no such attachment was there.
  bool detach(const std::string& udid, std::optional<ConnectionType> type);
  void set_trust(const std::string& udid, TrustState state);
  // The device restarts: every connection to it ends, listeners hear it leave and come
  // back (with new DeviceIDs), and its developer image and nonce go (Device::reboot).
  void reboot(const std::string& udid);
  std::shared_ptr<Device> device(const std::string& udid) const;  // throws std::out_of_range
  std::vector<std::string> udids() const;  // every device seen, attached or not
  std::vector<usbmux::Attachment> attachments() const;

  // usbmuxd's pair record store, by UDID.
  std::optional<std::string> pair_record(const std::string& udid) const;
  void save_pair_record(const std::string& udid, std::string record, uint32_t device_id);
  bool delete_pair_record(const std::string& udid);

  // A usbmuxd client that sent Listen: hears of the attached devices now and of
  // every change later, framed for its protocol version.
  void add_listener(const std::shared_ptr<Connection>& connection, uint32_t version);
  void remove_listener(const Connection* connection);

  // Connections live while served, ended by stop().
  void track(const std::shared_ptr<Connection>& connection);
  void untrack(const std::shared_ptr<Connection>& connection);

  // A usbmuxd Connect to `device_id`:`port`: the route, or the usbmuxd result code
  // to answer. A service port serves one connection and is taken here.
  std::optional<Route> route(uint32_t device_id, uint16_t port, uint32_t* result);
  // Serves lockdownd or the service on a connected device port until it ends.
  void serve(const Route& route, const std::shared_ptr<Connection>& connection);

  // Services.
  void register_service(ServiceDefinition definition);
  std::shared_ptr<const ServiceDefinition> service(const std::string& name) const;
  // Opens a port for a started service (also over TCP when the device is attached
  // over the network) and returns its number.
  uint16_t open_service_port(Device& device, PendingService service);

 private:
  struct AttachmentState {
    usbmux::Attachment info;
    std::shared_ptr<Device> device;
    std::set<std::shared_ptr<Connection>> connections;
  };
  struct Listener {
    std::shared_ptr<Connection> connection;
    uint32_t version;
  };

  void accept_tcp(uint32_t attachment_id, uint16_t port, int fd);
  void notify_locked(std::optional<std::string> (*event)(uint32_t, const usbmux::Attachment&),
                     const usbmux::Attachment& attachment);
  // Gives a device a pairing with this host, and usbmuxd its record, unless the
  // stored record is one the device already knows.
  void ensure_host_pairing(const std::shared_ptr<Device>& device);

  Journal& journal_;
  Counters& counters_;
  ThreadGroup& threads_;
  const std::chrono::milliseconds read_timeout_;
  const std::string system_buid_;
  const bool developer_image_mounted_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  uint32_t next_device_id_ = 1;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<uint32_t, AttachmentState> attachments_;
  std::map<std::string, std::string> pair_records_;
  std::vector<Listener> listeners_;
  std::map<std::string, std::shared_ptr<const ServiceDefinition>> services_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<TcpEndpoints> tcp_;
};

}  // namespace fake_iphone
