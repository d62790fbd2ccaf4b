// A fake iPhone (or several) behind a fake usbmuxd on a UNIX socket (and/or TCP),
// for tests and for velorin-fake-iphone. Third-party clients (libimobiledevice's
// tools, go-ios) reach it through USBMUXD_SOCKET_ADDRESS: "UNIX:/path" (or
// "127.0.0.1:27015") for libusbmuxd, "unix:///path" (or "tcp://127.0.0.1:27015") for go-ios.
//
// Like a real phone after a reboot, a device starts without its developer disk image
// (no location service) unless told otherwise; tests that are not about mounting
// start the fake with developer_image_mounted:
//   fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
//   fake.attach({.udid = "00008110-0000000000000001"});  // a trusted iPhone on iOS 16.7.2
//   setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
//   ... run the client ...
//   fake.journal().wait_for_count(1, 5s);
//
// Every method may be called from any thread. The fake serves on threads of its
// own; stop() (or the destructor) ends every connection, joins those threads and
// removes the socket (and the temporary folder it made).
#pragma once

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/image_signing.h"
#include "fakes/fake_iphone/journal.h"
#include "fakes/fake_iphone/service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_iphone {

class Registry;
class ThreadGroup;
class UsbmuxServer;

struct FakeIphoneOptions {
  // Where usbmuxd listens; empty: "usbmuxd" in a fresh temporary folder.
  std::string socket_path;
  // The host's BUID (ReadBUID, SystemBUID of the pair records it makes); empty: random.
  std::string system_buid;
  // How long a client may stall in the middle of a message before the fake hangs up.
  std::chrono::milliseconds read_timeout{10000};
  // Whether devices start with their developer disk image mounted (a device's own
  // DeviceConfig::developer_image_mounted wins).
  bool developer_image_mounted = false;
  // What the devices check developer image signatures and personalization tickets
  // with (image_signing.h); a SigningServer issuing tickets for them needs the same.
  std::string signing_key = kDefaultSigningKey;
  // usbmuxd also listens on TCP here ("127.0.0.1:27015"; port 0: a free one); empty: not.
  std::string tcp_address;
  // False: no UNIX socket, only the TCP address.
  bool unix_socket = true;
};

class FakeIphone {
 public:
  explicit FakeIphone(FakeIphoneOptions options = {});
  explicit FakeIphone(std::string socket_path);
  ~FakeIphone();
  FakeIphone(const FakeIphone&) = delete;
  FakeIphone& operator=(const FakeIphone&) = delete;

  void stop();

  // The UNIX socket's path; empty when usbmuxd listens on TCP only.
  const std::string& socket_path() const { return socket_path_; }
  // The TCP address usbmuxd listens on, with the port it took ("127.0.0.1:40123"); empty: none.
  const std::string& tcp_address() const { return tcp_address_; }
  // USBMUXD_SOCKET_ADDRESS for libusbmuxd and for go-ios (the UNIX socket when there is one).
  std::string libusbmuxd_address() const { return socket_path_.empty() ? tcp_address_ : "UNIX:" + socket_path_; }
  std::string go_ios_address() const {
    return socket_path_.empty() ? "tcp://" + tcp_address_ : "unix://" + socket_path_;
  }

  // Plugs a device in over config.connection and tells usbmuxd's listeners; returns
  // its usbmuxd DeviceID. The same UDID may be attached once per connection type;
  // a UDID seen before keeps its state (pairings, trust, configuration) and only
  // gains the new connection. A device that is not untrusted comes paired: usbmuxd
  // holds a pair record made for it. Throws std::invalid_argument when the UDID is
  // empty or already attached over that connection type.
  uint32_t attach(const DeviceConfig& config);
  // Unplugs every connection of the device (or the one of `type`): its connections
  // end and listeners hear "Detached". False when it was not attached.
  bool detach(const std::string& udid);
  bool detach(const std::string& udid, ConnectionType type);
  std::optional<uint32_t> device_id(const std::string& udid, ConnectionType type = ConnectionType::usb) const;

  // Changes the trust state of a device (see TrustState):
  //  - trusted: as when the user taps Trust: the next Pair request is accepted. A
  //    device that was never paired is paired as when first plugged in: unless usbmuxd
  //    already holds a record the device knows, a new pairing is made, stored at
  //    usbmuxd and announced to listeners ("Paired"). A device that has forgotten
  //    this host (untrusted after it was paired) is not: the record usbmuxd holds
  //    stays stale for good, StartSession with its HostID answers "InvalidHostID",
  //    and only a client's new Pair request pairs it again.
  //  - locked: paired (as above), but StartSession and Pair answer "PasswordProtected".
  //  - untrusted: the device forgets its hosts, as when its user resets trust; a
  //    record usbmuxd still holds is stale, so StartSession answers "InvalidHostID"
  //    and Pair "PairingDialogResponsePending".
  // Throws std::out_of_range for an unknown UDID (as do the calls below).
  void set_trust(const std::string& udid, TrustState state);
  // Replaces the device's injected faults and starts counting sets afresh.
  void set_faults(const std::string& udid, const Faults& faults);
  // Changes anything else about the device (name, version, Developer Mode,
  // profiles...); the UDID stays. Use set_trust() for the trust state.
  void configure(const std::string& udid, const std::function<void(DeviceConfig&)>& change);
  DeviceConfig config(const std::string& udid) const;
  // Every device attached so far, attached now or not.
  std::vector<std::string> udids() const;

  // The device restarts: its connections end (lockdown, services, tunnels), usbmuxd's
  // listeners hear it detach and attach again (with new DeviceIDs), its developer disk
  // image is no longer mounted and its personalization nonce changes, so tickets
  // issued before are refused.
  void reboot(const std::string& udid);
  // Mounts (as a client would) an image of the kind the device's iOS version takes,
  // or unmounts it; false when it already was (not).
  bool mount_developer_image(const std::string& udid);
  bool unmount_developer_image(const std::string& udid);
  std::optional<MountedImage> mounted_image(const std::string& udid) const;
  std::string personalization_nonce(const std::string& udid) const;
  const std::string& signing_key() const { return signing_key_; }

  // The pair record usbmuxd holds for the device (the bytes ReadPairRecord
  // returns), if any.
  std::optional<std::string> pair_record(const std::string& udid) const;
  const std::string& system_buid() const { return system_buid_; }

  // Adds a service lockdownd can start (see service.h); replaces one of the same name.
  void register_service(ServiceDefinition definition);

  Journal& journal() { return journal_; }
  Counters& counters() { return counters_; }

 private:
  std::string socket_path_;
  std::string tcp_address_;
  std::string temp_dir_;
  std::string signing_key_;
  std::string system_buid_;
  Journal journal_;
  Counters counters_;
  std::unique_ptr<ThreadGroup> threads_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<UsbmuxServer> server_;
  bool stopped_ = false;
};

}  // namespace fake_iphone
