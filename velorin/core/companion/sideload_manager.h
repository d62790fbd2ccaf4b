#pragma once
// The companion iPhone app: finding Sideloadly and Velorin.ipa, starting Sideloadly with
// the .ipa, reading the installed app's real expiry from the device's provisioning
// profiles (the last reading kept per device), the status record of the companion-app
// page, and the device's pairing file.
//
// Threads: read_installed_expiry and build_pairing_file run on the engine thread and
// suspend while a worker makes the blocking device and file calls. get_status,
// refresh_paths and launch_sideloadly run on the bridge threads. The kept readings and the
// found paths are each behind a mutex.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/base/clock.h"
#include "velorin/base/json.h"
#include "velorin/base/mutex.h"
#include "velorin/core/companion/program_launcher.h"
#include "velorin/ios/device_services.h"
#include "velorin/ios/plist_node.h"

namespace velorin {

// A provisioning profile is the companion app's when its name, app id name or
// application identifier contains one of these (the product's current and former names).
inline constexpr std::array<std::string_view, 2> BUNDLE_HINTS = {"velorin", "quillmar"};

// The companion app's SideStore source list (the "sidestore_source" service address).
std::string SIDESTORE_SOURCE_URL();

// A pairing file that cannot be built, with the sentence to show the user.
class PairingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SideloadManager {
 public:
  struct Options {
    std::shared_ptr<ios::DeviceServices> devices;
    const Clock* clock = nullptr;                           // SystemClock when null
    std::shared_ptr<ProgramLauncher> launcher;    // null: launching fails (the app wires the system's)
    std::optional<std::filesystem::path> resource_dir;      // paths::resource_dir()
    std::optional<std::filesystem::path> state_file;        // paths::state_file()
    std::optional<std::filesystem::path> lockdown_dir;      // the system's lockdown folder
    // Program Files folders searched after the per-user one (Windows only by default).
    std::optional<std::vector<std::filesystem::path>> program_files_dirs;
  };

  // The blocking device and file calls run on `workers`, lent by the owner, which keeps
  // them running until the manager is gone.
  explicit SideloadManager(asio::thread_pool& workers);
  SideloadManager(asio::thread_pool& workers, Options options);
  SideloadManager(const SideloadManager&) = delete;
  SideloadManager& operator=(const SideloadManager&) = delete;

  void refresh_paths() EXCLUDES(paths_mutex_);
  std::optional<std::filesystem::path> sideloadly_exe() const EXCLUDES(paths_mutex_);
  std::optional<std::filesystem::path> ipa_path() const EXCLUDES(paths_mutex_);

  // The expiry record for the device; kept for it unless the reading failed.
  asio::awaitable<json> read_installed_expiry(std::string udid) EXCLUDES(cache_mutex_);

  // The status record of the companion-app page for the device (none: no active device).
  json get_status(const std::optional<std::string>& udid) EXCLUDES(cache_mutex_);

  // {success, message} or {success false, error}.
  json launch_sideloadly();

  // The pairing file's bytes (an XML property list). Throws PairingFileError with the
  // user's message when the device's pairing record is missing or incomplete.
  asio::awaitable<std::string> build_pairing_file(std::string udid);

  // Writes a pairing file readable by its owner only: it grants full access to the phone.
  static void write_pairing_file(const std::filesystem::path& path, std::string_view bytes);

  // The XML property list inside a signed provisioning profile, parsed; null when there
  // is none (from the first "<?xml" up to and including the first "</plist>").
  static ios::PlistNode extract_profile_payload(std::string_view profile);

  // The folder where the system keeps the hosts' pair records.
  static std::filesystem::path default_lockdown_dir();

 private:
  std::string build_pairing_file_blocking(const std::string& udid);
  std::filesystem::path state_file_path() const;
  std::filesystem::path resource_dir() const;

  const Options options_;
  const Clock* const clock_;
  const std::shared_ptr<ProgramLauncher> launcher_;
  asio::thread_pool& workers_;

  mutable Mutex paths_mutex_;
  std::optional<std::filesystem::path> sideloadly_exe_ GUARDED_BY(paths_mutex_);
  std::optional<std::filesystem::path> ipa_path_ GUARDED_BY(paths_mutex_);

  mutable Mutex cache_mutex_;
  std::map<std::string, json> expiry_cache_ GUARDED_BY(cache_mutex_);  // the last reading per device
};

}  // namespace velorin
