// velorin-fake-iphone: one or more fake iPhones behind a fake usbmuxd (a UNIX socket
// and/or TCP), for trying Velorin (or any libimobiledevice / go-ios client) without a
// device. Prints every location set and clear the devices receive, takes run-time
// commands on a control socket and on standard input, and runs until interrupted.
// Also: `control` (a client for the control socket) and `make-image` (test developer
// disk images).

#include "fakes/fake_iphone/control.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/listen_socket.h"
#include "fakes/fake_iphone/signing_server.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Printed through usage(), which puts the command list where %COMMANDS% stands. That marker must
// stay at the end of its line, since the search includes the newline after it.
const char kUsage[] =
    R"(Usage: velorin-fake-iphone --socket PATH [--tcp HOST:PORT] [options] [--device UDID [device options]]...
       velorin-fake-iphone control SOCKET COMMAND [ARGS...]
       velorin-fake-iphone make-image developer|personalized FOLDER [--version X.Y] [--size BYTES] [--signing-key TEXT]
                                  [--literal-flags]

Starts fake iOS devices behind a fake usbmuxd listening on the UNIX socket PATH
and/or on TCP at HOST:PORT (where Apple's usbmuxd listens on Windows,
127.0.0.1:27015), prints every location set and clear they receive, and runs until
interrupted. Devices on iOS 17.4 or later (26 and 27 too) offer the CoreDeviceProxy
tunnel (remote service discovery and the developer tools location channel) instead of
com.apple.dt.simulatelocation; like real ones, devices on iOS 17.0 to 17.3.1 offer
neither (StartService answers "InvalidService").
Point clients at it with USBMUXD_SOCKET_ADDRESS: "UNIX:PATH" or "HOST:PORT" for
libimobiledevice and Velorin, "unix://PATH" or "tcp://HOST:PORT" for go-ios.

Like real phones after a reboot, the devices start without their developer disk
image: no com.apple.dt.simulatelocation before iOS 17, no developer tools service
in discovery from iOS 17, until a client mounts an image through
com.apple.mobile.mobile_image_mounter (or --developer-image mounted).

Options:
  --socket PATH          where usbmuxd listens (a stale socket file there is replaced)
  --tcp HOST:PORT        usbmuxd also (or, without --socket, only) listens on TCP
  --config FILE          devices and options from a JSON file (below)
  --buid TEXT            the host BUID usbmuxd reports (default: random)
  --developer-image STATE  mounted or unmounted (default): the devices' developer disk
                         image when they start
  --signing-key TEXT     the key developer image signatures and personalization tickets
                         are checked with (default: the test images' key)
  --signing-server HOST:PORT  also runs a fake image signing server (TSS) there, issuing
                         tickets for personalized images under the same key; clients
                         POST to http://HOST:PORT/TSS/controller?action=2. As strict as
                         Apple's: a request without ApProductionMode and ApSecurityMode,
                         without the device's "Ap,*" identifiers (Ap,SikaFuse from chip
                         0x8120 on) or whose parts lack the EPRO and ESEC the manifest's
                         RestoreRequestRules set gets STATUS=94 ("This device isn't
                         eligible for the requested build."), an unreadable one STATUS=100
  --control PATH         the control socket (default: the usbmuxd socket's path with
                         ".control" added; with --tcp only, none unless given)
  --device UDID          adds a device; the options after it describe it:
    --name TEXT            DeviceName (default "iPhone")
    --type TEXT            ProductType (default iPhone14,5)
    --version TEXT         ProductVersion, the iOS version (default 16.7.2)
    --trust STATE          trusted (default), locked or untrusted
    --trust-after-dialog   an untrusted device accepts the Pair request after its dialog
    --developer-mode MODE  on (default), off or unreported
    --no-developer-image   this device starts without its developer disk image
    --network              attached over the network instead of USB, listed as Apple's
                           usbmuxd lists a Wi-Fi phone (ConnectionType Network,
                           NetworkAddress, EscapedFullServiceName, InterfaceIndex) and
                           reached through usbmuxd's Connect like a USB one
    --usb-and-network      attached both over USB and over the network
    --network-address IPV6 the address listed for it over the network, such as a phone's
                           link-local fe80::1c2d:3eff:fe4f:5a6b (only usbmuxd's Connect
                           reaches it); default: a loopback address of its own, where
                           clients may also connect straight, as libimobiledevice does
    --profile FILE         an installed provisioning profile (.mobileprovision), repeatable
    --refuse SERVICE       StartService of SERVICE fails with "InvalidService", repeatable
    --drop-after-sets N    closes the location connection after every N sets
    --set-delay-ms N       each location set or clear takes N ms on the device
  -h, --help             this text

Run-time commands, one per line on the control socket or on standard input, each
answered with one line ("ok: ..." or "error: ..."); from a script:
  velorin-fake-iphone control /tmp/usbmuxd lock 00008110-000A1B2C3D4E5F01
(SOCKET is the control socket, or the usbmuxd socket it sits beside)
%COMMANDS%
Test developer disk images (checked by these devices under the same signing key):
  make-image developer FOLDER --version 16.7   FOLDER/16.7/DeveloperDiskImage.dmg and
                                               its .signature, as ideviceimagemounter takes them
  make-image personalized FOLDER               FOLDER/Image.dmg, Image.dmg.trustcache and
                                               BuildManifest.plist, for iOS 17 and later:
                                               an identity per chip and board, the parts'
                                               flags only in the trust cache's
                                               RestoreRequestRules, as current manifests
                                               carry them (--literal-flags: also a literal
                                               EPRO and ESEC on each part, as older ones)

Configuration file:
  {"socket": "/tmp/usbmuxd", "tcp": "127.0.0.1:27015", "system_buid": "...",
   "developer_image": "mounted", "signing_key": "...", "signing_server": "127.0.0.1:8088",
   "control": "/tmp/usbmuxd.control",
   "devices": [{"udid": "00008110-000A1B2C3D4E5F01", "name": "Work phone",
                "product_type": "iPhone16,2", "product_version": "17.4",
                "trust": "trusted", "trust_after_pairing_dialog": false,
                "developer_mode": true, "developer_image_mounted": false,
                "connection": "USB", "network_address": "",
                "provisioning_profiles": ["profile.mobileprovision"],
                "faults": {"refused_services": {"com.apple.misagent": "ServiceProhibited"},
                           "drop_after_sets": 3, "drop_times": 1,
                           "set_delay_ms": 2000, "start_service_delay_ms": 0},
                "extra_values": {"DeviceColor": "2"}, "service_settings": {}}]}
  Flags win over the file. Relative profile paths are taken from the file's folder.
  "connection" may also be "USB+Network". "service_settings" holds settings of
  services added to the fake, under the keys they document; the iOS 17 tunnel's are
  {"core_device_proxy": {"developer_image_mounted": true,
                         "refuse_location_channel": false, "dvt_max_fragment_body": 0}}.
)";

std::string usage() {
  std::string text = kUsage;
  // The 11 is the length of the marker, ten characters, and its newline. Were the marker missing,
  // find() would give npos and replace() would throw std::out_of_range.
  text.replace(text.find("%COMMANDS%\n"), 11, fake_iphone::kControlCommands);
  return text;
}

// One --device, or one entry of the file's "devices". With also_network set, serve() attaches the
// same config twice, the second time as a network device.
struct DeviceEntry {
  fake_iphone::DeviceConfig config;
  bool also_network = false;
};

// What the flags and the file ask for, merged. In the plain strings, empty stands for not given;
// the two optionals are for values where "not given" must differ from false or from an empty key.
struct Settings {
  std::string socket;
  std::string tcp;
  std::string buid;
  std::optional<bool> developer_image_mounted;
  std::optional<std::string> signing_key;
  std::string signing_server;
  std::string control;
  std::vector<DeviceEntry> devices;
};

// Opened in binary mode so that the bytes of a provisioning profile arrive unchanged. A file that
// cannot be opened throws, and main() turns that into exit code 2.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int whole_number(const std::string& text, const std::string& option) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    // `used` counts the characters read, so trailing text is refused: "12ms" gives 12 with 2 of 4
    // characters used. Negative numbers, and text that stoi throws on, end at the same message
    // below.
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + " needs a whole number, 0 or more");
}

bool developer_image_state(const std::string& text, const std::string& what) {
  if (text == "mounted") return true;
  if (text == "unmounted") return false;
  throw std::invalid_argument(what + " is mounted or unmounted");
}

// The key must be present, as operator[] on a constant object has no answer for a missing one; the
// callers check contains() first.
std::string text_setting(const nlohmann::json& config, const char* key) {
  const auto& value = config[key];
  if (!value.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return value.get<std::string>();
}

// Runs at the point where --config stands among the arguments. The file's devices are added after
// those already there, so a device option following --config, such as --name, applies to the last
// device so far, which may be one of the file's.
void load_config_file(const std::filesystem::path& path, Settings& settings) {
  nlohmann::json config;
  // JSON errors are reworded here; read_file()'s own message for an unreadable file passes
  // through.
  try {
    config = nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(path.string() + " is not valid JSON: " + error.what());
  }
  if (!config.is_object()) throw std::invalid_argument(path.string() + " must hold a JSON object");
  // Values given as flags win; later flags are applied after the file anyway.
  if (config.contains("socket") && settings.socket.empty()) settings.socket = text_setting(config, "socket");
  if (config.contains("tcp") && settings.tcp.empty()) settings.tcp = text_setting(config, "tcp");
  if (config.contains("system_buid") && settings.buid.empty()) settings.buid = text_setting(config, "system_buid");
  // Asks whether a value was given, not what it was: --developer-image unmounted before --config
  // still wins over "mounted" in the file.
  if (config.contains("developer_image") && !settings.developer_image_mounted) {
    settings.developer_image_mounted =
        developer_image_state(text_setting(config, "developer_image"), "\"developer_image\"");
  }
  if (config.contains("signing_key") && !settings.signing_key)
    settings.signing_key = text_setting(config, "signing_key");
  if (config.contains("signing_server") && settings.signing_server.empty()) {
    settings.signing_server = text_setting(config, "signing_server");
  }
  if (config.contains("control") && settings.control.empty()) settings.control = text_setting(config, "control");
  // Each device is a copy, because "USB+Network" is rewritten below before the rest is parsed.
  for (auto device : config.value("devices", nlohmann::json::array())) {
    DeviceEntry entry;
    // is_object() comes first, as value() throws on other JSON types; an entry that is no object
    // goes on to device_config_from_json() as it is.
    if (device.is_object() && device.value("connection", "") == "USB+Network") {
      device["connection"] = "USB";
      entry.also_network = true;
    }
    entry.config = fake_iphone::device_config_from_json(device, path.parent_path());
    settings.devices.push_back(std::move(entry));
  }
}

// Walks the arguments once, left to right, and throws on a bad one. Device options change the
// latest device, so their place in the list matters, while the checks on the merged settings wait
// until the loop is done.
Settings parse_arguments(const std::vector<std::string>& args, bool* help) {
  Settings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves `i` on, so the value is not read again as an option. It is taken as it stands: in
    // "--name --type" the name becomes "--type".
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
      return args[++i];
    };
    // The reference is good until another device is added, since the vector may move its elements;
    // each use below fetches it afresh.
    auto device = [&]() -> DeviceEntry& {
      if (settings.devices.empty()) throw std::invalid_argument(arg + " must follow --device UDID");
      return settings.devices.back();
    };
    // Returns before the checks after the loop, so --help works without --socket or --tcp.
    // Arguments ahead of it have been handled already and may have thrown.
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return settings;
    } else if (arg == "--socket") {
      settings.socket = value();
    } else if (arg == "--tcp") {
      settings.tcp = value();
    } else if (arg == "--config") {
      load_config_file(value(), settings);
    } else if (arg == "--buid") {
      settings.buid = value();
    } else if (arg == "--developer-image") {
      settings.developer_image_mounted = developer_image_state(value(), "--developer-image");
    } else if (arg == "--signing-key") {
      settings.signing_key = value();
    } else if (arg == "--signing-server") {
      settings.signing_server = value();
    } else if (arg == "--control") {
      settings.control = value();
    } else if (arg == "--device") {
      DeviceEntry entry;
      entry.config.udid = value();
      settings.devices.push_back(std::move(entry));
    } else if (arg == "--name") {
      device().config.name = value();
    } else if (arg == "--type") {
      device().config.product_type = value();
    } else if (arg == "--version") {
      device().config.product_version = value();
    } else if (arg == "--trust") {
      auto state = fake_iphone::parse_trust_state(value());
      if (!state) throw std::invalid_argument("--trust is trusted, locked or untrusted");
      device().config.trust = *state;
    } else if (arg == "--trust-after-dialog") {
      device().config.trust_after_pairing_dialog = true;
    } else if (arg == "--developer-mode") {
      std::string mode = value();
      if (mode == "on") {
        device().config.developer_mode = true;
      } else if (mode == "off") {
        device().config.developer_mode = false;
      } else if (mode == "unreported") {
        // An empty optional keeps "unreported" apart from "off", which is false.
        device().config.developer_mode = std::nullopt;
      } else {
        throw std::invalid_argument("--developer-mode is on, off or unreported");
      }
    } else if (arg == "--no-developer-image") {
      // Set on this device alone; --developer-image goes to the whole fake in serve().
      device().config.developer_image_mounted = false;
    } else if (arg == "--network") {
      device().config.connection = fake_iphone::ConnectionType::network;
    } else if (arg == "--usb-and-network") {
      // Undoes an earlier --network on this device; the network half is a second attachment that
      // serve() makes.
      device().config.connection = fake_iphone::ConnectionType::usb;
      device().also_network = true;
    } else if (arg == "--network-address") {
      // A throwaway device with the udid "U" is parsed to have the address checked, and only its
      // network_address is kept.
      std::string address = value();
      // Checked as the configuration file's value is.
      device().config.network_address =
          fake_iphone::device_config_from_json({{"udid", "U"}, {"network_address", address}}).network_address;
    } else if (arg == "--profile") {
      // Keeps the file's contents, not its path, so the file is not needed once the arguments are
      // read.
      device().config.provisioning_profiles.push_back(read_file(value()));
    } else if (arg == "--refuse") {
      // Keyed by service, so repeating the flag with another name adds to the refusals.
      device().config.faults.refused_services[value()] = "InvalidService";
    } else if (arg == "--drop-after-sets") {
      int sets = whole_number(value(), arg);
      // whole_number() lets 0 through, but a drop after every 0 sets would mean nothing.
      if (sets < 1) throw std::invalid_argument("--drop-after-sets needs 1 or more");
      device().config.faults.drop_after_sets = sets;
      // The help text promises a drop after every N sets, hence -1 and not a count, such as the 1
      // in the file's example.
      device().config.faults.drop_times = -1;
    } else if (arg == "--set-delay-ms") {
      device().config.faults.set_delay = std::chrono::milliseconds(whole_number(value(), arg));
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  // Checked after the loop, because either address may come from a flag at any place or from the
  // file.
  if (settings.socket.empty() && settings.tcp.empty())
    throw std::invalid_argument("--socket PATH or --tcp HOST:PORT is needed");
  // Parsed here just to check it, so a mistyped address is reported with the --help hint and exit
  // code 2, before serve() starts anything.
  if (!settings.tcp.empty() && !fake_iphone::parse_host_port(settings.tcp)) {
    throw std::invalid_argument("--tcp takes HOST:PORT, such as 127.0.0.1:27015");
  }
  if (!settings.signing_server.empty() && !fake_iphone::parse_host_port(settings.signing_server)) {
    throw std::invalid_argument("--signing-server takes HOST:PORT, such as 127.0.0.1:8088");
  }
  // The result is dropped: the settings are parsed here so that any refused ones stop the program
  // before a device is attached.
  for (const auto& entry : settings.devices)
    fake_iphone::ios17::tunnel_settings_from_json(entry.config.service_settings);
  return settings;
}

// velorin-fake-iphone control SOCKET COMMAND...: 0 when the fake answered "ok", 1 when
// it answered an error, 2 when it could not be asked.
int run_control_client(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cerr << "velorin-fake-iphone: control needs SOCKET and a COMMAND\n(--help shows the commands)\n";
    return 2;
  }
  std::string path = args[0];
  struct stat info {};
  // "/tmp/usbmuxd" becomes "/tmp/usbmuxd.control" when a socket of that name exists. The control
  // socket's own path stays as given, as long as no socket sits at that name with a second
  // ".control" added.
  if (::stat((path + ".control").c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) path += ".control";
  std::string command;
  // Joined with single spaces into one line: "lock" and a UDID become "lock UDID". The shell's
  // quoting is gone by then, so an argument with spaces reads as several words.
  for (std::size_t i = 1; i < args.size(); ++i) command += (i > 1 ? " " : "") + args[i];
  std::string error;
  auto answer = fake_iphone::send_control_command(path, command, std::chrono::seconds(30), &error);
  if (!answer) {
    std::cerr << "velorin-fake-iphone: " << error << "\n";
    return 2;
  }
  std::cout << *answer << "\n";
  // rfind() with position 0 tests the start alone, so "ok: ..." gives 0 and "error: ..." gives 1.
  return answer->rfind("ok", 0) == 0 ? 0 : 1;
}

// The options are all read before the kind is looked at, so a bad option stops the command before
// any file is written. Wrong usage and a failure while making the image both end in exit code 2.
int run_make_image(const std::vector<std::string>& args) {
  try {
    if (args.size() < 2) throw std::invalid_argument("make-image needs developer or personalized, and a FOLDER");
    const std::string& kind = args[0];
    std::filesystem::path folder = args[1];
    std::string version;
    std::string key = fake_iphone::kDefaultSigningKey;
    std::size_t size = fake_iphone::kDefaultTestImageSize;
    auto flags = fake_iphone::ManifestFlags::rules_only;
    for (std::size_t i = 2; i < args.size(); ++i) {
      // Dealt with before the check for a value, as it takes none and may stand last.
      if (args[i] == "--literal-flags") {
        flags = fake_iphone::ManifestFlags::rules_and_literals;
        continue;
      }
      if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
      if (args[i] == "--version") {
        version = args[++i];
      } else if (args[i] == "--size") {
        const std::string& text = args[++i];
        // The digit check runs before stoull, which would accept "-1" or "5MB", and twelve digits
        // at most cannot overflow 64 bits. "000" passes both and is then refused as zero.
        if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(text) == 0) {
          throw std::invalid_argument("--size needs a number of bytes, 1 or more");
        }
        size = static_cast<std::size_t>(std::stoull(text));
      } else if (args[i] == "--signing-key") {
        key = args[++i];
      } else {
        throw std::invalid_argument("unknown option " + args[i]);
      }
    }
    if (kind == "developer") {
      if (version.empty()) throw std::invalid_argument("a developer image needs --version, such as 16.7");
      // The developer bundle is made from the version and the key, the personalized one below from
      // the manifest flags; both take the size.
      auto files = fake_iphone::make_developer_image_bundle(folder, version, key, size);
      std::cout << files.image.string() << "\n" << files.signature.string() << "\n";
    } else if (kind == "personalized") {
      auto files = fake_iphone::make_personalized_image_bundle(folder, size, flags);
      std::cout << files.image.string() << "\n"
                << files.trust_cache.string() << "\n"
                << files.build_manifest.string() << "\n";
    } else {
      throw std::invalid_argument("make-image makes developer or personalized images, not " + kind);
    }
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-iphone: " << error.what() << "\n";
    return 2;
  }
  return 0;
}

// Builds things in the order they depend on each other: the fake, its iOS 17 support, the devices,
// then the ways to command them. It then waits for a signal and takes them down. An exception on
// the way is printed and gives exit code 1.
int serve(const Settings& settings) {
  // Signals are taken by sigwait() below, never by the fake's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // New threads inherit the mask, so this has to come before any are started below; otherwise one
  // of them could take the signal and end the program without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    fake_iphone::FakeIphoneOptions options;
    options.socket_path = settings.socket;
    options.unix_socket = !settings.socket.empty();
    options.tcp_address = settings.tcp;
    options.system_buid = settings.buid;
    options.developer_image_mounted = settings.developer_image_mounted.value_or(false);
    // Left at the options' default when no key was given. The signing server below gets the same
    // options.signing_key, so its tickets are made under the key the devices check with.
    if (settings.signing_key) options.signing_key = *settings.signing_key;
    fake_iphone::FakeIphone fake(options);
    fake_iphone::ios17::Ios17Support ios17(fake);
    std::unique_ptr<fake_iphone::SigningServer> signing;
    if (!settings.signing_server.empty()) {
      signing = std::make_unique<fake_iphone::SigningServer>(
          fake_iphone::SigningServerOptions{settings.signing_server, options.signing_key, {}});
    }
    // `say` serves this function, the journal's observer and the command reader; the lock keeps
    // their lines whole when they come from different threads.
    std::mutex output;
    auto say = [&output](const std::string& text) {
      std::lock_guard lock(output);
      // Flushed each time, so events show at once even when the output goes to a pipe or a file.
      std::cout << text << std::flush;
    };
    fake.journal().set_observer(
        [&say](const fake_iphone::LocationEvent& event) { say(fake_iphone::describe(event) + "\n"); });
    // Collected piece by piece and printed in one go once everything has started, so a failure on
    // the way leaves no half banner.
    std::string banner;
    if (!fake.socket_path().empty()) {
      banner += "velorin-fake-iphone: usbmuxd listening on " + fake.socket_path() + "\n" +
                "  libimobiledevice, Velorin: USBMUXD_SOCKET_ADDRESS=UNIX:" + fake.socket_path() + "\n" +
                "  go-ios:                    USBMUXD_SOCKET_ADDRESS=unix://" + fake.socket_path() + "\n";
    }
    if (!fake.tcp_address().empty()) {
      banner += "velorin-fake-iphone: usbmuxd listening on " + fake.tcp_address() + " (TCP)\n" +
                "  libimobiledevice, Velorin: USBMUXD_SOCKET_ADDRESS=" + fake.tcp_address() + "\n" +
                "  go-ios:                    USBMUXD_SOCKET_ADDRESS=tcp://" + fake.tcp_address() + "\n";
    }
    if (signing) banner += "velorin-fake-iphone: signing server " + signing->url() + "\n";
    for (const auto& entry : settings.devices) {
      fake.attach(entry.config);
      if (entry.also_network) {
        // The copy keeps the UDID and differs in its connection alone, so the same phone is
        // attached twice, like one that is on a cable and on Wi-Fi.
        auto network = entry.config;
        network.connection = fake_iphone::ConnectionType::network;
        fake.attach(network);
      }
      const auto& c = entry.config;
      // The image state is asked of the fake, since the entry's own value may be unset and left to
      // the general setting.
      banner += "  device " + c.udid + " \"" + c.name + "\" " + c.product_type + " iOS " + c.product_version + ", " +
                fake_iphone::trust_state_name(c.trust) + ", " +
                (entry.also_network ? "USB and Network" : fake_iphone::connection_type_name(c.connection)) +
                ", developer image " +
                (fake.config(c.udid).developer_image_mounted.value_or(false) ? "mounted" : "unmounted") + "\n";
    }
    // Commands come once the devices are there: a script may wait for the socket.
    fake_iphone::Control control(fake, &ios17);
    // --control wins; otherwise "/tmp/usbmuxd" gives "/tmp/usbmuxd.control", and with --tcp alone
    // the path stays empty and no control server is started.
    std::string control_path =
        settings.control.empty() && !settings.socket.empty() ? settings.socket + ".control" : settings.control;
    std::unique_ptr<fake_iphone::ControlServer> control_server;
    if (!control_path.empty()) {
      control_server = std::make_unique<fake_iphone::ControlServer>(control, control_path);
      banner +=
          "velorin-fake-iphone: control socket " + control_server->path() + " (commands also on standard input)\n";
    }
    say(banner);
    // Run in the background of a shell, reading the terminal must fail rather than stop us.
    signal(SIGTTIN, SIG_IGN);
    // Handed `say`, so what it prints shares the lock with the location events.
    fake_iphone::ControlReader commands(control, STDIN_FILENO, say);

    int received = 0;
    // The main thread sleeps here while the fake serves. sigwait() can take the three signals
    // because they were blocked above.
    sigwait(&signals, &received);
    say("velorin-fake-iphone: stopping\n");
    // The sources of commands stop first, so that none reaches the fake while it is being taken
    // down.
    commands.stop();
    if (control_server) control_server->stop();
    if (signing) signing->stop();
    // `say` is declared after `fake` and so destroyed before it; the observer refers to `say` and
    // must be unhooked first.
    fake.journal().set_observer(nullptr);
    fake.stop();
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-iphone: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The two subcommands count only as the first argument, and are handed the rest without their
  // own name.
  if (!args.empty() && args[0] == "control") return run_control_client({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "make-image") return run_make_image({args.begin() + 1, args.end()});
  Settings settings;
  try {
    bool help = false;
    settings = parse_arguments(args, &help);
    if (help) {
      std::cout << usage();
      return 0;
    }
  } catch (const std::exception& error) {
    // Exit code 2 is for arguments that cannot be used; a failure once the fake is starting gives
    // 1 from serve().
    std::cerr << "velorin-fake-iphone: " << error.what() << "\n(--help shows the options)\n";
    return 2;
  }
  return serve(settings);
}
