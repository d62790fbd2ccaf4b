/*
 * Looks for traces of the needed programs through the SystemProbe it is given and reports them as
 * JSON, keeping nothing between calls. Each Windows check gathers evidence of a web install, and
 * for the Apple programs of a store package too, and item turns it into the status fields.
 * get_prerequisites_status runs those checks and reads their flags back to build the warnings, the
 * missing list and the overall verdict. The usbmuxd check stands apart and weighs files, a process
 * and a socket.
 */
#include "velorin/core/companion/prerequisites.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "velorin/base/utf8.h"

namespace velorin::prerequisites {
namespace {



constexpr const char* READY = "Installed & Ready";
constexpr const char* STORE = "Store Version Detected (Incompatible with Sideloadly)";
constexpr const char* MISSING = "Not Installed";
constexpr const char* PACKAGES_KEY =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// Matches the package name as a part of the subkey names, in any letter case, because full package
// names also carry a version and a publisher suffix. A root that gives no list is skipped, so it
// counts as holding no match.
bool store_package(const SystemProbe& probe, const std::string& package) {
  std::string wanted = utf8::ascii_lower(package);
  for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
    auto names = probe.registry_subkeys(root, PACKAGES_KEY);
    if (!names) continue;
    for (const auto& name : *names) {
      if (utf8::ascii_lower(name).find(wanted) != std::string::npos) return true;
    }
  }
  return false;
}

// The order of the list is the order of preference: the first path that exists is the one
// reported.
std::optional<std::string> first_existing(const SystemProbe& probe, std::initializer_list<std::string> paths) {
  for (const auto& p : paths) {
    if (probe.exists(p)) return p;
  }
  return std::nullopt;
}

// Callers pass the plain key and its WOW6432Node twin, where 32-bit programs register on 64-bit
// Windows.
bool either_key(const SystemProbe& probe, const std::string& a, const std::string& b) {
  return probe.registry_key_exists(RegistryRoot::LocalMachine, a) || probe.registry_key_exists(RegistryRoot::LocalMachine, b);
}

// A store package overrides a web install: with both present, installed is true, but ready is
// false and the label is the store one. With neither, installed and ready are both false.
json item(const char* name, bool is_store, bool is_web, const std::optional<std::string>& path, const char* download_url,
          const char* download_url_32, const char* description) {
  json r = json::object();
  r["name"] = name;
  r["installed"] = is_web || is_store;
  r["is_store"] = is_store;
  r["is_web"] = is_web;
  r["ready"] = is_web && !is_store;
  r["path"] = path ? json(*path) : json(nullptr);
  r["status_label"] = is_store ? STORE : (is_web ? READY : MISSING);
  r["download_url"] = download_url;
  if (download_url_32) r["download_url_32"] = download_url_32;
  r["description"] = description;
  return r;
}

// When the variable is unset its name stays unexpanded in the path, so the caller still has a
// string to probe.
std::string sideloadly_in_local_app_data(const SystemProbe& probe) {
  auto local = probe.env("LOCALAPPDATA");
  return (local ? *local : std::string("%LOCALAPPDATA%")) + "\\Sideloadly\\sideloadly.exe";
}

}  // namespace

json check_itunes(const SystemProbe& probe) {
  bool is_store = store_package(probe, "AppleInc.iTunes");
  auto path = first_existing(probe, {"C:\\Program Files\\iTunes\\iTunes.exe", "C:\\Program Files (x86)\\iTunes\\iTunes.exe"});
  bool registry = either_key(probe, "SOFTWARE\\Apple Computer, Inc.\\iTunes", "SOFTWARE\\WOW6432Node\\Apple Computer, Inc.\\iTunes");
  // The last candidate is the folder itself, so the support folder counts even when the service
  // program is not found in it.
  bool mobile_device_support = first_existing(probe, {
      "C:\\Program Files\\Common Files\\Apple\\Mobile Device Support\\AppleMobileDeviceService.exe",
      "C:\\Program Files (x86)\\Common Files\\Apple\\Mobile Device Support\\AppleMobileDeviceService.exe",
      "C:\\Program Files\\Common Files\\Apple\\Mobile Device Support",
  }).has_value();
  // The program file is proof enough, but a registry key needs the device support beside it. In
  // that second case iTunes is ready while its path is null.
  bool is_web = path.has_value() || (registry && mobile_device_support);
  return item("Apple iTunes (Web 64-bit)", is_store, is_web, path, URL_ITUNES_64, URL_ITUNES_32,
              "Provides Apple USB drivers, usbmuxd tunnel & pairing certificates.");
}

json check_icloud(const SystemProbe& probe) {
  bool is_store = store_package(probe, "AppleInc.iCloud");
  auto path = first_existing(probe, {
      "C:\\Program Files\\Common Files\\Apple\\Internet Services\\iCloud.exe",
      "C:\\Program Files (x86)\\Common Files\\Apple\\Internet Services\\iCloud.exe",
      "C:\\Program Files\\Common Files\\Apple\\Internet Services\\iCloudServices.exe",
  });
  bool registry = either_key(probe, "SOFTWARE\\Apple Inc.\\Internet Services", "SOFTWARE\\WOW6432Node\\Apple Inc.\\Internet Services");
  // Unlike iTunes, a registry key alone is enough here, and the path is then null.
  return item("Apple iCloud (Web Setup)", is_store, path.has_value() || registry, path, URL_ICLOUD_WEB, nullptr,
              "Required by Sideloadly for Apple ID signing protocol libraries.");
}

json check_sideloadly(const SystemProbe& probe) {
  // The per-user install is tried before the machine-wide ones. No store edition is considered, so
  // installed and ready always agree for this item.
  auto path = first_existing(probe, {
      sideloadly_in_local_app_data(probe),
      "C:\\Program Files\\Sideloadly\\sideloadly.exe",
      "C:\\Program Files (x86)\\Sideloadly\\sideloadly.exe",
  });
  return item("Sideloadly for Windows", false, path.has_value(), path, URL_SIDELOADLY, nullptr,
              "Signs and installs Velorin.ipa to your iPhone for 7 days.");
}

json get_prerequisites_status(const SystemProbe& probe) {
  json itunes = check_itunes(probe);
  json icloud = check_icloud(probe);
  json sideloadly = check_sideloadly(probe);
  json warnings = json::array();
  if (itunes["is_store"].get<bool>()) warnings.push_back("iTunes from Microsoft Store detected. Uninstall it and install the Web version.");
  if (icloud["is_store"].get<bool>()) warnings.push_back("iCloud from Microsoft Store detected. Uninstall it and install the Web version.");
  json missing = json::array();
  // This tests the web edition, not "installed", so a store-only iTunes is both warned about and
  // listed as missing. With both editions it is warned about but not missing, and all_ready is
  // still false.
  if (!itunes["is_web"].get<bool>()) missing.push_back("iTunes (Web 64-bit)");
  if (!icloud["is_web"].get<bool>()) missing.push_back("iCloud (Web Setup)");
  if (!sideloadly["installed"].get<bool>()) missing.push_back("Sideloadly");
  json r = json::object();
  r["all_ready"] = itunes["ready"].get<bool>() && icloud["ready"].get<bool>() && sideloadly["ready"].get<bool>();
  r["has_store_warning"] = itunes["is_store"].get<bool>() || icloud["is_store"].get<bool>();
  r["warnings"] = std::move(warnings);
  // The count has to be taken before the list is moved into the result.
  r["missing_count"] = missing.size();
  r["missing_items"] = std::move(missing);
  // Moves the three items away, so the flags above must be read before this point.
  r["items"] = json{{"itunes", std::move(itunes)}, {"icloud", std::move(icloud)}, {"sideloadly", std::move(sideloadly)}};
  return r;
}

json check_usbmuxd(const SystemProbe& probe) {
  std::string socket = "/var/run/usbmuxd";
  // Only a UNIX address changes the socket: "UNIX:/tmp/mux" gives /tmp/mux, while a host and port
  // leave the default path.
  if (auto address = probe.env("USBMUXD_SOCKET_ADDRESS"); address && address->rfind("UNIX:", 0) == 0) {
    socket = address->substr(5);
  }
  // A socket elsewhere counts as installed even if neither program file exists, so the advice is
  // then about starting or restarting and not about installing.
  const bool custom = socket != "/var/run/usbmuxd";
  const bool installed = custom || probe.exists("/usr/sbin/usbmuxd") || probe.exists("/usr/bin/usbmuxd");
  const bool running = probe.process_running("usbmuxd");
  const bool reachable = probe.socket_accepts(socket);
  json fix = nullptr;
  if (!installed) {
    fix = "Install it: sudo apt install usbmuxd";
  } else if (!reachable) {
    fix = running ? "usbmuxd runs but does not answer at " + socket + ": restart it with sudo systemctl restart usbmuxd"
                  : "usbmuxd starts when an iPhone is plugged in; plug it in, or start it with sudo systemctl start usbmuxd";
  }
  json r = json::object();
  r["installed"] = installed;
  // A socket that answers proves something is serving it, even when no process of that name was
  // seen.
  r["running"] = running || reachable;
  r["socket"] = socket;
  r["reachable"] = reachable;
  r["fix"] = std::move(fix);
  return r;
}

// The target is only a key into the fixed addresses; the caller's own text never reaches the
// opener.
bool open_download_url(const std::string& target, UrlOpener& opener) {
  std::string t = utf8::ascii_lower(target);
  const char* url = nullptr;
  if (t == "itunes") url = URL_ITUNES_64;
  else if (t == "itunes_32") url = URL_ITUNES_32;
  else if (t == "icloud") url = URL_ICLOUD_WEB;
  else if (t == "sideloadly") url = URL_SIDELOADLY;
  if (!url) return false;
  opener.open(url);
  return true;
}

}  // namespace velorin::prerequisites
