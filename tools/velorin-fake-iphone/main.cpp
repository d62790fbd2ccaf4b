// velorin-fake-iphone: one or more fake iPhones behind a fake usbmuxd socket, for
// trying Velorin (or any libimobiledevice / go-ios client) without a device. Prints
// every location set and clear the devices receive; runs until interrupted.

#include "fakes/fake_iphone/fake_iphone.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kUsage[] = R"(Usage: velorin-fake-iphone --socket PATH [--config FILE] [--device UDID [device options]]...

Starts fake iOS devices behind a fake usbmuxd listening on the UNIX socket PATH,
prints every location set and clear they receive, and runs until interrupted.
Point clients at it with USBMUXD_SOCKET_ADDRESS: "UNIX:PATH" for libimobiledevice
and Velorin, "unix://PATH" for go-ios.

Options:
  --socket PATH          where usbmuxd listens (a stale socket file there is replaced)
  --config FILE          devices from a JSON file (below)
  --buid TEXT            the host BUID usbmuxd reports (default: random)
  --device UDID          adds a device; the options after it describe it:
    --name TEXT            DeviceName (default "iPhone")
    --type TEXT            ProductType (default iPhone14,5)
    --version TEXT         ProductVersion, the iOS version (default 16.7.2)
    --trust STATE          trusted (default), locked or untrusted
    --trust-after-dialog   an untrusted device accepts the Pair request after its dialog
    --developer-mode MODE  on (default), off or unreported
    --network              attached over the network instead of USB
    --usb-and-network      attached both over USB and over the network
    --profile FILE         an installed provisioning profile (.mobileprovision), repeatable
    --refuse SERVICE       StartService of SERVICE fails with "InvalidService", repeatable
    --drop-after-sets N    closes the location connection after every N sets
    --set-delay-ms N       each location set or clear takes N ms on the device
  -h, --help             this text

Configuration file:
  {"socket": "/tmp/usbmuxd", "system_buid": "...",
   "devices": [{"udid": "00008110-000A1B2C3D4E5F01", "name": "Work phone",
                "product_type": "iPhone16,2", "product_version": "17.4",
                "trust": "trusted", "trust_after_pairing_dialog": false,
                "developer_mode": true, "connection": "USB",
                "provisioning_profiles": ["profile.mobileprovision"],
                "faults": {"refused_services": {"com.apple.misagent": "ServiceProhibited"},
                           "drop_after_sets": 3, "drop_times": 1,
                           "set_delay_ms": 2000, "start_service_delay_ms": 0},
                "extra_values": {"DeviceColor": "2"}, "service_settings": {}}]}
  Relative profile paths are taken from the file's folder. "connection" may also
  be "USB+Network". "service_settings" holds settings of services added to the
  fake, under the keys they document.
)";

struct DeviceEntry {
  fake_iphone::DeviceConfig config;
  bool also_network = false;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int whole_number(const std::string& text, const std::string& option) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + " needs a whole number, 0 or more");
}

void load_config_file(const std::filesystem::path& path, std::string& socket, std::string& buid,
                      std::vector<DeviceEntry>& devices) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(path.string() + " is not valid JSON: " + error.what());
  }
  if (!config.is_object()) throw std::invalid_argument(path.string() + " must hold a JSON object");
  if (config.contains("socket") && socket.empty()) socket = config["socket"].get<std::string>();
  if (config.contains("system_buid") && buid.empty()) buid = config["system_buid"].get<std::string>();
  for (auto device : config.value("devices", nlohmann::json::array())) {
    DeviceEntry entry;
    if (device.is_object() && device.value("connection", "") == "USB+Network") {
      device["connection"] = "USB";
      entry.also_network = true;
    }
    entry.config = fake_iphone::device_config_from_json(device, path.parent_path());
    devices.push_back(std::move(entry));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string buid;
  std::vector<DeviceEntry> devices;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
        return args[++i];
      };
      auto device = [&]() -> DeviceEntry& {
        if (devices.empty()) throw std::invalid_argument(arg + " must follow --device UDID");
        return devices.back();
      };
      if (arg == "-h" || arg == "--help") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--socket") {
        socket = value();
      } else if (arg == "--config") {
        load_config_file(value(), socket, buid, devices);
      } else if (arg == "--buid") {
        buid = value();
      } else if (arg == "--device") {
        DeviceEntry entry;
        entry.config.udid = value();
        devices.push_back(std::move(entry));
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
          device().config.developer_mode = std::nullopt;
        } else {
          throw std::invalid_argument("--developer-mode is on, off or unreported");
        }
      } else if (arg == "--network") {
        device().config.connection = fake_iphone::ConnectionType::network;
      } else if (arg == "--usb-and-network") {
        device().config.connection = fake_iphone::ConnectionType::usb;
        device().also_network = true;
      } else if (arg == "--profile") {
        device().config.provisioning_profiles.push_back(read_file(value()));
      } else if (arg == "--refuse") {
        device().config.faults.refused_services[value()] = "InvalidService";
      } else if (arg == "--drop-after-sets") {
        int sets = whole_number(value(), arg);
        if (sets < 1) throw std::invalid_argument("--drop-after-sets needs 1 or more");
        device().config.faults.drop_after_sets = sets;
        device().config.faults.drop_times = -1;
      } else if (arg == "--set-delay-ms") {
        device().config.faults.set_delay = std::chrono::milliseconds(whole_number(value(), arg));
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    }
    if (socket.empty()) throw std::invalid_argument("--socket PATH is needed");
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-iphone: " << error.what() << "\n(--help shows the options)\n";
    return 2;
  }

  // Signals are taken by sigwait() below, never by the fake's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    fake_iphone::FakeIphoneOptions options;
    options.socket_path = socket;
    options.system_buid = buid;
    fake_iphone::FakeIphone fake(options);
    std::mutex output;
    fake.journal().set_observer([&output](const fake_iphone::LocationEvent& event) {
      std::lock_guard lock(output);
      std::cout << fake_iphone::describe(event) << std::endl;
    });
    std::cout << "velorin-fake-iphone: usbmuxd listening on " << fake.socket_path() << "\n"
              << "  libimobiledevice, Velorin: USBMUXD_SOCKET_ADDRESS=" << fake.libusbmuxd_address() << "\n"
              << "  go-ios:                    USBMUXD_SOCKET_ADDRESS=" << fake.go_ios_address() << "\n";
    for (const auto& entry : devices) {
      fake.attach(entry.config);
      if (entry.also_network) {
        auto network = entry.config;
        network.connection = fake_iphone::ConnectionType::network;
        fake.attach(network);
      }
      const auto& c = entry.config;
      std::cout << "  device " << c.udid << " \"" << c.name << "\" " << c.product_type << " iOS " << c.product_version
                << ", " << fake_iphone::trust_state_name(c.trust) << ", "
                << (entry.also_network ? "USB and Network" : fake_iphone::connection_type_name(c.connection)) << "\n";
    }
    std::cout << std::flush;
    int received = 0;
    sigwait(&signals, &received);
    {
      std::lock_guard lock(output);
      std::cout << "velorin-fake-iphone: stopping" << std::endl;
    }
    fake.journal().set_observer(nullptr);
    fake.stop();
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-iphone: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
