/*
 * Checks the reports on the programs a phone connection needs: iTunes, iCloud and Sideloadly on
 * Windows, usbmuxd on Linux. Each check is given a SystemProbe, so a test describes a computer by
 * its files, registry keys, processes and sockets and then reads the JSON report. One test uses
 * the real probe of the computer it runs on. Opening a download page goes through an opener that
 * only records the address.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "velorin/core/companion/prerequisites.h"
#include "velorin/platform/system_probe.h"

using namespace velorin;


namespace {

constexpr const char* PACKAGES =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// A Windows computer described by its files and registry keys.
struct FakeWindows : SystemProbe {
  std::set<std::string> files;
  std::set<std::string> hklm_keys;
  std::map<RegistryRoot, std::vector<std::string>> packages;
  // Set by default, as on a real account; a test resets it to act out a missing variable.
  std::optional<std::string> local_app_data = "C:\\Users\\me\\AppData\\Local";

  bool exists(const std::string& p) const override { return files.count(p) > 0; }
  std::optional<std::string> env(const std::string& n) const override {
    return n == "LOCALAPPDATA" ? local_app_data : std::nullopt;
  }
  bool registry_key_exists(RegistryRoot root, const std::string& key) const override {
    // Keys are found under the local machine root only, so a check that looked under the current
    // user would miss them.
    return root == RegistryRoot::LocalMachine && hklm_keys.count(key) > 0;
  }
  std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key) const override {
    // A key other than the package list cannot be read, and neither can a root without an entry.
    // Both give nullopt, which is not the same as an empty list.
    if (key != PACKAGES) return std::nullopt;
    auto it = packages.find(root);
    if (it == packages.end()) return std::nullopt;
    return it->second;
  }
};

// Reports success for every address, so a false result in a test comes from the target name and
// not from the opener.
struct RecordingOpener : UrlOpener {
  std::vector<std::string> opened;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
};

const std::string ITUNES_EXE = "C:\\Program Files\\iTunes\\iTunes.exe";
const std::string ITUNES_KEY = "SOFTWARE\\Apple Computer, Inc.\\iTunes";
const std::string ICLOUD_KEY = "SOFTWARE\\WOW6432Node\\Apple Inc.\\Internet Services";

}  // namespace

TEST(Prerequisites, ItunesEditions) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setup;
    bool installed, is_store, is_web, ready;
    const char* label;
  } cases[] = {
      {"web program file", [](FakeWindows& w) { w.files.insert(ITUNES_EXE); }, true, false, true, true, "Installed & Ready"},
      {"registry key alone", [](FakeWindows& w) { w.hklm_keys.insert(ITUNES_KEY); }, false, false, false, false, "Not Installed"},
      {"key and mobile device support",
       [](FakeWindows& w) {
         w.hklm_keys.insert(ITUNES_KEY);
         w.files.insert("C:\\Program Files\\Common Files\\Apple\\Mobile Device Support");
       },
       true, false, true, true, "Installed & Ready"},
      {"store next to web",
       [](FakeWindows& w) {
         w.files.insert(ITUNES_EXE);
         // The package has to be picked out from among others, and its name is in lower case here
         // but in mixed case for iCloud below.
         w.packages[RegistryRoot::LocalMachine] = {"Microsoft.Other", "appleinc.itunes_12.13_x64__nzyj5cx40ttqa"};
       },
       true, true, true, false, "Store Version Detected (Incompatible with Sideloadly)"},
  };
  // The registry key alone does not count as installed; it needs the Mobile Device Support folder
  // as well. A Store package spoils readiness even when the web edition is there too.
  for (const auto& c : cases) {
    FakeWindows w;
    c.setup(w);
    json r = prerequisites::check_itunes(w);
    EXPECT_EQ(r["installed"], c.installed) << c.name;
    EXPECT_EQ(r["is_store"], c.is_store) << c.name;
    EXPECT_EQ(r["is_web"], c.is_web) << c.name;
    EXPECT_EQ(r["ready"], c.ready) << c.name;
    EXPECT_EQ(r["status_label"], c.label) << c.name;
  }
  FakeWindows w;
  w.files.insert(ITUNES_EXE);
  json r = prerequisites::check_itunes(w);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order of the members is part of the expectation.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "installed", "is_store", "is_web", "ready", "path", "status_label",
                                            "download_url", "download_url_32", "description"}));
  EXPECT_EQ(r["path"], ITUNES_EXE);
}

TEST(Prerequisites, StatusRecordWarnsAndListsWhatIsMissing) {
  FakeWindows nothing;
  json r = prerequisites::get_prerequisites_status(nothing);
  EXPECT_EQ(r["all_ready"], false);
  EXPECT_EQ(r["missing_count"], 3);
  EXPECT_EQ(r["warnings"], json::array());
  EXPECT_EQ(r["missing_items"], json::parse(R"j(["iTunes (Web 64-bit)", "iCloud (Web Setup)", "Sideloadly"])j"));

  // iCloud from the Store counts as installed but not as the web edition, so it brings a warning
  // and still stands in the missing list. iTunes has only its registry key, which is not enough
  // and brings no warning.
  FakeWindows store_icloud;
  store_icloud.packages[RegistryRoot::CurrentUser] = {"AppleInc.iCloud_13.0"};
  store_icloud.hklm_keys.insert(ITUNES_KEY);
  r = prerequisites::get_prerequisites_status(store_icloud);
  EXPECT_EQ(r["has_store_warning"], true);
  EXPECT_EQ(r["warnings"], json::array({"iCloud from Microsoft Store detected. Uninstall it and install the Web version."}));
  EXPECT_EQ(r["items"]["icloud"]["installed"], true);
  EXPECT_EQ(r["items"]["icloud"]["is_web"], false);
  EXPECT_NE(std::find(r["missing_items"].begin(), r["missing_items"].end(), "iCloud (Web Setup)"), r["missing_items"].end());

  FakeWindows ready;
  ready.files = {ITUNES_EXE, "C:\\Users\\me\\AppData\\Local\\Sideloadly\\sideloadly.exe"};
  // For iCloud, unlike iTunes, the registry key is enough. No file was found, so its path is null.
  ready.hklm_keys.insert(ICLOUD_KEY);
  r = prerequisites::get_prerequisites_status(ready);
  EXPECT_EQ(r["all_ready"], true);
  EXPECT_EQ(r["items"]["icloud"]["path"], nullptr);
  EXPECT_EQ(r["items"]["sideloadly"]["is_web"], true);

  ready.local_app_data.reset();  // the variable left unexpanded finds nothing
  EXPECT_EQ(prerequisites::check_sideloadly(ready)["installed"], false);
}

TEST(Prerequisites, DownloadTargetsIgnoreLetterCase) {
  RecordingOpener opener;
  EXPECT_TRUE(prerequisites::open_download_url("ICLOUD", opener));
  EXPECT_TRUE(prerequisites::open_download_url("itunes_32", opener));
  EXPECT_FALSE(prerequisites::open_download_url("", opener));
  EXPECT_FALSE(prerequisites::open_download_url("quicktime", opener));
  // Exactly two addresses, in the order asked: the empty and the unknown name opened nothing.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{prerequisites::URL_ICLOUD_WEB, prerequisites::URL_ITUNES_32}));
}

TEST(Prerequisites, ThisComputerHasNoRegistryAndStillAnswers) {
  // Uses the real probe, so the result holds only where the tests run without a Windows registry.
  // All three items are still reported.
  json r = prerequisites::get_prerequisites_status(*platform::system_probe());
  EXPECT_EQ(r["all_ready"], false);
  EXPECT_EQ(r["items"].size(), 3u);
}

// A Linux computer: usbmuxd installed or not, running or not, its socket answering or not.
struct FakeLinux : SystemProbe {
  std::set<std::string> files;
  // Left at nullopt, the variable counts as not set, and the check uses the default socket.
  std::optional<std::string> socket_address;
  bool running = false;
  // The socket paths that accept a connection. A check that tried any other path would find nobody
  // answering.
  std::set<std::string> answering;

  bool exists(const std::string& p) const override { return files.count(p) > 0; }
  std::optional<std::string> env(const std::string& n) const override {
    return n == "USBMUXD_SOCKET_ADDRESS" ? socket_address : std::nullopt;
  }
  bool registry_key_exists(RegistryRoot, const std::string&) const override { return false; }
  std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot, const std::string&) const override {
    return std::nullopt;
  }
  bool process_running(const std::string& name) const override { return running && name == "usbmuxd"; }
  bool socket_accepts(const std::string& path) const override { return answering.count(path) > 0; }
};

// The advice follows the first step that fails: install, then start, then restart. A socket that
// answers needs no advice even if usbmuxd is not installed, as with an address of the user's own,
// where "UNIX:/tmp/mux" is read as the path /tmp/mux.
TEST(Prerequisites, UsbmuxdIsInstalledRunningAndReachableOrSaysTheFix) {
  struct Case {
    const char* name;
    bool installed, running, answering;
    std::optional<std::string> address;
    json fix;
    std::string socket = "/var/run/usbmuxd";
  } cases[] = {
      {"not installed", false, false, false, std::nullopt, "Install it: sudo apt install usbmuxd"},
      {"installed, waiting for a phone", true, false, false, std::nullopt,
       "usbmuxd starts when an iPhone is plugged in; plug it in, or start it with sudo systemctl start usbmuxd"},
      {"running, socket gone", true, true, false, std::nullopt,
       "usbmuxd runs but does not answer at /var/run/usbmuxd: restart it with sudo systemctl restart usbmuxd"},
      {"all well", true, true, true, std::nullopt, nullptr},
      {"a socket of the user's own", false, false, true, "UNIX:/tmp/mux", nullptr, "/tmp/mux"},
  };
  for (const auto& c : cases) {
    FakeLinux probe;
    if (c.installed) probe.files.insert("/usr/sbin/usbmuxd");
    probe.running = c.running;
    probe.socket_address = c.address;
    // The socket answers at the path the case expects, so reachable also proves that the check
    // asked at the right place.
    if (c.answering) probe.answering.insert(c.socket);
    json r = prerequisites::check_usbmuxd(probe);
    EXPECT_EQ(r["fix"], c.fix) << c.name;
    EXPECT_EQ(r["socket"], c.socket) << c.name;
    EXPECT_EQ(r["reachable"], c.answering) << c.name;
  }
}
