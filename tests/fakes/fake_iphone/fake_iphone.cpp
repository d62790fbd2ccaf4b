/*
 * Builds the fake usbmuxd out of a thread group, a registry and a socket server, and takes them
 * down again in a fixed order. The constructor checks its options, prepares the socket path, fills
 * the registry with the built-in services and creates the server last. After that, calls about a
 * device go to the registry or to the Device it returns for a UDID. One signing key serves both
 * the image mounter service and the images mounted directly through this class, so the two must
 * keep using the same member.
 */
#include "fakes/fake_iphone/fake_iphone.h"

#include "fakes/fake_iphone/listen_socket.h"
#include "fakes/fake_iphone/registry.h"
#include "fakes/fake_iphone/services/builtin_services.h"
#include "fakes/fake_iphone/thread_group.h"
#include "fakes/fake_iphone/usbmux_server.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace fake_iphone {

namespace {

// An empty TMPDIR counts as unset. The limit of 80 leaves room for the "/usbmuxd" added later: at
// most 88 characters, below the 108 a socket path may take.
std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velorin-fake-iphone-XXXXXX";
  // Socket paths are short (108 bytes): fall back to /tmp when TMPDIR is deep.
  if (pattern.size() > 80) pattern = "/tmp/velorin-fake-iphone-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("fake iPhone: cannot make a temporary folder");
  return buffer.data();
}

}  // namespace

FakeIphone::FakeIphone(std::string socket_path)
    : FakeIphone(FakeIphoneOptions{.socket_path = std::move(socket_path)}) {}

FakeIphone::FakeIphone(FakeIphoneOptions options) : signing_key_(options.signing_key) {
  // Zero or a negative timeout means the default of ten seconds, not an endless wait.
  if (options.read_timeout.count() <= 0) options.read_timeout = std::chrono::milliseconds(10000);
  std::optional<HostPort> tcp;
  // The addresses are checked before anything is created, so a bad option throws without leaving a
  // temporary folder behind.
  if (!options.tcp_address.empty()) {
    tcp = parse_host_port(options.tcp_address);
    if (!tcp) throw std::invalid_argument("fake iPhone: a TCP address is HOST:PORT, not " + options.tcp_address);
  }
  if (!options.unix_socket && !tcp) throw std::invalid_argument("fake iPhone: no UNIX socket and no TCP address");
  if (options.unix_socket) {
    socket_path_ = options.socket_path;
    if (socket_path_.empty()) {
      // temp_dir_ is set only for a folder made here; it stays empty for a caller's own path, and
      // stop() then removes no folder.
      temp_dir_ = make_temp_dir();
      socket_path_ = temp_dir_ + "/usbmuxd";
    }
  }
  system_buid_ = options.system_buid.empty() ? random_uuid() : options.system_buid;
  threads_ = std::make_unique<ThreadGroup>();
  registry_ = std::make_unique<Registry>(journal_, counters_, *threads_, options.read_timeout, system_buid_,
                                         options.developer_image_mounted);
  // The services are registered before the server exists, so the first client already finds them.
  registry_->register_service(simulate_location_service());
  registry_->register_service(misagent_service());
  registry_->register_service(mobile_image_mounter_service(signing_key_));
  try {
    server_ = std::make_unique<UsbmuxServer>(socket_path_, tcp, *registry_, *threads_);
    if (server_->tcp_address()) tcp_address_ = server_->tcp_address()->text();
  } catch (...) {
    // A constructor that throws never runs its destructor, so the cleanup that stop() would do has
    // to happen here.
    registry_->stop();
    if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
    throw;
  }
}

FakeIphone::~FakeIphone() { stop(); }

// Later calls return at once, so the destructor may follow an explicit stop(). The server and the
// registry are stopped before joining, because joining waits for the threads that served them. The
// folder goes last, since rmdir removes only an empty one.
void FakeIphone::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  registry_->stop();
  threads_->join_all();
  if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
}

uint32_t FakeIphone::attach(const DeviceConfig& config) { return registry_->attach(config); }

bool FakeIphone::detach(const std::string& udid) { return registry_->detach(udid, std::nullopt); }

bool FakeIphone::detach(const std::string& udid, ConnectionType type) { return registry_->detach(udid, type); }

// Searches the current attachments, so the answer is nullopt once that connection is detached,
// even though the device itself is still known.
std::optional<uint32_t> FakeIphone::device_id(const std::string& udid, ConnectionType type) const {
  for (const auto& attachment : registry_->attachments()) {
    if (attachment.udid == udid && attachment.type == type) return attachment.device_id;
  }
  return std::nullopt;
}

void FakeIphone::set_trust(const std::string& udid, TrustState state) { registry_->set_trust(udid, state); }

void FakeIphone::set_faults(const std::string& udid, const Faults& faults) {
  registry_->device(udid)->set_faults(faults);
}

// Puts the trust state back after the caller's change, so a change that sets trust to locked on a
// trusted device leaves it trusted. Trust goes through the registry's set_trust instead, which
// handles pairing as well.
void FakeIphone::configure(const std::string& udid, const std::function<void(DeviceConfig&)>& change) {
  registry_->device(udid)->configure([&](DeviceConfig& config) {
    TrustState trust = config.trust;
    change(config);
    config.trust = trust;
  });
}

DeviceConfig FakeIphone::config(const std::string& udid) const { return registry_->device(udid)->config(); }

std::vector<std::string> FakeIphone::udids() const { return registry_->udids(); }

void FakeIphone::reboot(const std::string& udid) { registry_->reboot(udid); }

bool FakeIphone::mount_developer_image(const std::string& udid) {
  auto device = registry_->device(udid);
  // Version 16.7.2 gives 16 and so "Developer"; 17.0 gives "Personalized".
  std::string type = ios_major_version(device->config()) >= 17 ? "Personalized" : "Developer";
  return device->mount_image({type, developer_image_signature(signing_key_, "mounted by the fake on " + udid)});
}

bool FakeIphone::unmount_developer_image(const std::string& udid) { return registry_->device(udid)->unmount_image(); }

std::optional<MountedImage> FakeIphone::mounted_image(const std::string& udid) const {
  return registry_->device(udid)->mounted_image();
}

std::string FakeIphone::personalization_nonce(const std::string& udid) const {
  return registry_->device(udid)->personalization_nonce();
}

std::optional<std::string> FakeIphone::pair_record(const std::string& udid) const {
  return registry_->pair_record(udid);
}

void FakeIphone::register_service(ServiceDefinition definition) {
  registry_->register_service(std::move(definition));
}

}  // namespace fake_iphone
