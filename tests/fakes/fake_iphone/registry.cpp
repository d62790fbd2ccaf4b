/*
 * Holds the state that the fake's threads share: devices, their attachments, pair records,
 * services, listeners and open connections, all guarded by one mutex. Attaching a device makes it
 * routable and tells listeners; a connection is then resolved to a route, either lockdownd or a
 * service port opened earlier by StartService, and served without the lock. Devices outlive their
 * attachments, so a detached or rebooted one comes back with its state. Stopping sets a flag under
 * the lock, which later attaches and connections check.
 */
#include "fakes/fake_iphone/registry.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/lockdownd.h"
#include "fakes/fake_iphone/pair_record.h"
#include "fakes/fake_iphone/service_runner.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <utility>

namespace fake_iphone {

Registry::Registry(Journal& journal, Counters& counters, ThreadGroup& threads, std::chrono::milliseconds read_timeout,
                   std::string system_buid, bool developer_image_mounted)
    : journal_(journal),
      counters_(counters),
      threads_(threads),
      read_timeout_(read_timeout),
      system_buid_(std::move(system_buid)),
      developer_image_mounted_(developer_image_mounted) {
  // The callback takes mutex_ through accept_tcp, so it must not be run by a thread that already
  // holds that lock.
  tcp_ = std::make_unique<TcpEndpoints>(
      [this](uint32_t attachment_id, uint16_t port, int fd) { accept_tcp(attachment_id, port, fd); });
}

Registry::~Registry() { stop(); }

// Safe to call again, as the destructor does after an explicit stop. Connections are only shut
// down here; their serving threads remove them from the set as they finish.
void Registry::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& connection : connections_) connection->shut_down();
    for (const auto& listener : listeners_) listener.connection->shut_down();
    listeners_.clear();
  }
  // Called once the lock is released, because an accept in progress may be waiting for it in
  // accept_tcp.
  tcp_->stop();
}

// Works in two locked steps, since ensure_host_pairing between them takes the lock itself. One
// device may be attached once per connection type, so USB and network together are allowed, but a
// second USB attachment throws.
uint32_t Registry::attach(const DeviceConfig& config) {
  if (config.udid.empty()) throw std::invalid_argument("a fake device needs a UDID");
  std::shared_ptr<Device> device;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::logic_error("the fake iPhone has stopped");
    for (const auto& [id, attachment] : attachments_) {
      if (attachment.info.udid == config.udid && attachment.info.type == config.connection) {
        throw std::invalid_argument("device " + config.udid + " is already attached over " +
                                    connection_type_name(config.connection));
      }
    }
    auto found = devices_.find(config.udid);
    if (found == devices_.end()) {
      DeviceConfig first = config;
      // The registry's setting is applied only when the Device is created. A later attach reuses
      // the existing Device and its configuration, taking only the connection type and network
      // address from the argument.
      if (!first.developer_image_mounted) first.developer_image_mounted = developer_image_mounted_;
      device = std::make_shared<Device>(first);
      devices_[config.udid] = device;
      created = true;
    } else {
      device = found->second;
    }
  }
  // A device that starts out paired comes with its pair record at usbmuxd.
  if (created && config.trust != TrustState::untrusted) ensure_host_pairing(device);

  std::lock_guard lock(mutex_);
  // Checked again because stop may have run while the lock was free.
  if (stopped_) throw std::logic_error("the fake iPhone has stopped");
  DeviceConfig current = device->config();
  AttachmentState state;
  state.device = device;
  // IDs are not reused: a device that is detached and attached again gets a new one, so an old ID
  // no longer routes to it.
  state.info.device_id = next_device_id_++;
  state.info.type = config.connection;
  state.info.udid = config.udid;
  state.info.product_id = usb_product_id_of(current);
  state.info.wifi_address = wifi_address_of(current);
  // With a configured IPv6 address the device is only announced there. Without one it gets a
  // loopback address with a real listener on the lockdownd port.
  if (config.connection == ConnectionType::network && !config.network_address.empty()) {
    in6_addr address{};
    if (inet_pton(AF_INET6, config.network_address.c_str(), &address) != 1) {
      throw std::invalid_argument("a network address is IPv6, not " + config.network_address);
    }
    state.info.network_address6 = address;
  } else if (config.connection == ConnectionType::network) {
    state.info.network_address = tcp_->listen_on_free_loopback(state.info.device_id, usbmux::kLockdownPort);
    if (!state.info.network_address) throw std::runtime_error("no free loopback address for a network device");
  }
  uint32_t id = state.info.device_id;
  attachments_[id] = std::move(state);
  // Uses the entry in the map, since state has been moved from. Notifying under the same lock
  // keeps attach and detach events in order.
  notify_locked(&usbmux::attached_event, attachments_[id].info);
  return id;
}

// Without a type, attachments of both kinds go. Returns false when nothing matched, including for
// an unknown UDID.
bool Registry::detach(const std::string& udid, std::optional<ConnectionType> type) {
  std::lock_guard lock(mutex_);
  bool detached = false;
  for (auto it = attachments_.begin(); it != attachments_.end();) {
    if (it->second.info.udid != udid || (type && it->second.info.type != *type)) {
      ++it;
      continue;
    }
    // Ends the connections without waiting for their threads; serve copes with the attachment
    // being gone when it returns.
    for (const auto& connection : it->second.connections) connection->shut_down();
    tcp_->close_all(it->first);
    notify_locked(&usbmux::detached_event, it->second.info);
    it = attachments_.erase(it);
    detached = true;
  }
  bool still_attached = false;
  for (const auto& [id, attachment] : attachments_) still_attached |= attachment.info.udid == udid;
  auto device = devices_.find(udid);
  // Service ports belong to the device, not to one attachment, so they last until its final
  // attachment goes.
  if (!still_attached && device != devices_.end()) device->second->clear_service_ports();
  return detached;
}

void Registry::set_trust(const std::string& udid, TrustState state) {
  std::shared_ptr<Device> found = device(udid);
  // A device that was never paired pairs as when it is first plugged in and the user
  // taps Trust: usbmuxd gets a record. One that has forgotten this host keeps the
  // stale record stale: only a client's new Pair request pairs it again.
  if (state != TrustState::untrusted && !found->forgot_a_host()) ensure_host_pairing(found);
  found->set_trust(state);
}

// The connection types are noted first because detach erases them. The Device itself stays
// registered, so attach finds it again and makes no new pairing; clients see detach events, then
// attach events with new IDs.
void Registry::reboot(const std::string& udid) {
  std::shared_ptr<Device> rebooting = device(udid);
  std::vector<ConnectionType> attached;
  for (const auto& attachment : attachments()) {
    if (attachment.udid == udid) attached.push_back(attachment.type);
  }
  detach(udid, std::nullopt);
  rebooting->reboot();
  for (ConnectionType type : attached) {
    DeviceConfig config = rebooting->config();
    config.connection = type;
    attach(config);
  }
}

std::vector<std::string> Registry::udids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> list;
  for (const auto& [udid, device] : devices_) list.push_back(udid);
  return list;
}

// Throws for an unknown UDID. The shared pointer keeps the device usable after the lock is
// released.
std::shared_ptr<Device> Registry::device(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(udid);
  if (found == devices_.end()) throw std::out_of_range("no fake device " + udid);
  return found->second;
}

std::vector<usbmux::Attachment> Registry::attachments() const {
  std::lock_guard lock(mutex_);
  std::vector<usbmux::Attachment> list;
  for (const auto& [id, attachment] : attachments_) list.push_back(attachment.info);
  return list;
}

std::optional<std::string> Registry::pair_record(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  auto found = pair_records_.find(udid);
  if (found == pair_records_.end()) return std::nullopt;
  return found->second;
}

void Registry::save_pair_record(const std::string& udid, std::string record, uint32_t device_id) {
  std::lock_guard lock(mutex_);
  pair_records_[udid] = std::move(record);
  auto attachment = attachments_.find(device_id);
  // The record is stored in any case, but the paired event goes out only if the ID names a current
  // attachment of this very device; ID 0 never does.
  if (device_id > 0 && attachment != attachments_.end() && attachment->second.info.udid == udid) {
    notify_locked(&usbmux::paired_event, attachment->second.info);
  }
}

bool Registry::delete_pair_record(const std::string& udid) {
  std::lock_guard lock(mutex_);
  return pair_records_.erase(udid) > 0;
}

// Sending the present attachments and joining the list under one lock means that a device attached
// meanwhile is neither missed nor announced twice.
void Registry::add_listener(const std::shared_ptr<Connection>& connection, uint32_t version) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (const auto& [id, attachment] : attachments_) {
    if (auto event = usbmux::attached_event(version, attachment.info)) connection->send_all(event->data(), event->size());
  }
  listeners_.push_back({connection, version});
}

void Registry::remove_listener(const Connection* connection) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    it = it->connection.get() == connection ? listeners_.erase(it) : it + 1;
  }
}

// The caller must hold mutex_. A listener whose version has no such event is skipped and kept; one
// that cannot be written to is shut down and dropped.
void Registry::notify_locked(std::optional<std::string> (*event)(uint32_t, const usbmux::Attachment&),
                             const usbmux::Attachment& attachment) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    auto bytes = event(it->version, attachment);
    if (bytes && !it->connection->send_all(bytes->data(), bytes->size())) {
      it->connection->shut_down();
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}

// Checking the flag and inserting under one lock leaves no gap: a connection is either in the set
// when stop walks it or shut down here.
void Registry::track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    connection->shut_down();
    return;
  }
  connections_.insert(connection);
}

void Registry::untrack(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

// Sets *result on every path: a bad device for an unknown ID, a refused connection for a port with
// no pending service. The lockdownd port needs no pending service.
std::optional<Route> Registry::route(uint32_t device_id, uint16_t port, uint32_t* result) {
  std::lock_guard lock(mutex_);
  auto found = attachments_.find(device_id);
  if (found == attachments_.end()) {
    *result = usbmux::kBadDevice;
    return std::nullopt;
  }
  Route route;
  route.device = found->second.device;
  route.attachment_id = device_id;
  route.connection = found->second.info.type;
  if (port != usbmux::kLockdownPort) {
    route.service = route.device->take_service_port(port);
    if (!route.service) {
      *result = usbmux::kConnectionRefused;
      return std::nullopt;
    }
    // The service has now been claimed through usbmuxd, so the listener opened for the same port
    // on a network attachment must not accept a second client.
    for (const auto& [id, attachment] : attachments_) {
      if (attachment.device == route.device && attachment.info.type == ConnectionType::network) tcp_->close(id, port);
    }
  }
  *result = usbmux::kOk;
  return route;
}

void Registry::accept_tcp(uint32_t attachment_id, uint16_t port, int fd) {
  auto connection = std::make_shared<Connection>(fd, read_timeout_);
  Route route;
  {
    std::lock_guard lock(mutex_);
    auto found = attachments_.find(attachment_id);
    if (stopped_ || found == attachments_.end()) return;
    route.device = found->second.device;
    route.attachment_id = attachment_id;
    route.connection = ConnectionType::network;
    if (port != usbmux::kLockdownPort) {
      route.service = route.device->take_service_port(port);
      if (!route.service) return;
      tcp_->close(attachment_id, port);
    }
    // Inserted under the lock that checked stopped_, so stop cannot miss this connection.
    connections_.insert(connection);
  }
  // The thread uses this registry until untrack returns, so the registry must outlive it. Its copy
  // of the route keeps the device alive.
  threads_.spawn([this, route, connection] {
    serve(route, connection);
    untrack(connection);
  });
}

void Registry::serve(const Route& route, const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    // The device may have been detached since the route was made. Once the connection is entered
    // here, detach can shut it down.
    auto found = attachments_.find(route.attachment_id);
    if (stopped_ || found == attachments_.end()) return;
    found->second.connections.insert(connection);
  }
  if (route.service) {
    serve_service(*this, route, *connection);
  } else {
    serve_lockdownd(*this, route, *connection);
  }
  std::lock_guard lock(mutex_);
  // Looked up afresh, because a detach during serving erases the attachment.
  auto found = attachments_.find(route.attachment_id);
  if (found != attachments_.end()) found->second.connections.erase(connection);
}

void Registry::register_service(ServiceDefinition definition) {
  if (definition.name.empty() || !definition.handler) {
    throw std::invalid_argument("a service needs a name and a handler");
  }
  std::lock_guard lock(mutex_);
  std::string name = definition.name;
  // Registering a name again replaces its definition; pending services keep the one they were
  // opened with through their shared pointer.
  services_[name] = std::make_shared<const ServiceDefinition>(std::move(definition));
}

std::shared_ptr<const ServiceDefinition> Registry::service(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = services_.find(name);
  return found == services_.end() ? nullptr : found->second;
}

uint16_t Registry::open_service_port(Device& device, PendingService service) {
  uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, attachment] : attachments_) {
      if (attachment.device.get() == &device && attachment.info.type == ConnectionType::network &&
          attachment.info.network_address) {
        // Only a device on a loopback address needs a real listener. Port 0 lets a free port be
        // chosen, and a result of 0 means none was opened.
        port = tcp_->listen(id, *attachment.info.network_address, 0);
        if (port != 0) break;
      }
    }
  }
  // Over USB or a configured IPv6 address the port is just a number for route to look up, so a
  // random unused one will do.
  while (port == 0 || port == usbmux::kLockdownPort || device.has_service_port(port)) {
    std::string random = random_bytes(2);
    // Gives 49152 to 65151: bytes ff ff make 65535, which modulo 16000 is 1535, so the port is
    // 50687. The unsigned casts keep bytes above 0x7f from turning negative.
    port = static_cast<uint16_t>(49152 + ((static_cast<unsigned char>(random[0]) << 8) |
                                          static_cast<unsigned char>(random[1])) % 16000);
  }
  device.add_service_port(port, std::move(service));
  return port;
}

// Call without holding mutex_, which pair_record takes. A stored record is kept only if the device
// still knows its host ID; otherwise a new pairing replaces it.
void Registry::ensure_host_pairing(const std::shared_ptr<Device>& device) {
  if (auto stored = pair_record(device->udid())) {
    auto host_id = host_id_of_record(*stored);
    if (host_id && device->knows_host(*host_id)) return;
  }
  HostPairing pairing = make_host_pairing(device->config(), system_buid_);
  device->add_pairing(pairing.pairing);
  std::lock_guard lock(mutex_);
  pair_records_[device->udid()] = pairing.record_xml;
  // When attach calls this for a new device there is no attachment yet, so no paired event is
  // sent; through set_trust, each current attachment gets one.
  for (const auto& [id, attachment] : attachments_) {
    if (attachment.device == device) notify_locked(&usbmux::paired_event, attachment.info);
  }
}

}  // namespace fake_iphone
