#pragma once
// Where the developer disk images come from and putting them on a device: the folder the
// user chose (remembered in the app settings), the signing server for personalized images
// (the configuration's services.image_signing), and the mount in progress per device so
// that the status can show it. The engine's transport calls mount() when a device offers
// no location service; the image commands list and mount through it too.
//
// Threads: mount() blocks and runs on a device worker; everything else may be called from
// any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "velorin/base/mutex.h"
#include "velorin/ios/developer_image_folder.h"
#include "velorin/ios/device_services.h"

namespace velorin {

struct MountProgress {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
};

class DeveloperImages {
 public:
  struct Options {
    // The folder of images; read from the app settings when nullopt.
    std::optional<std::filesystem::path> folder;
    // The signing server; the configuration's services.image_signing when nullopt.
    std::optional<std::string> signing_url;
  };

  DeveloperImages() : DeveloperImages(Options{}) {}
  explicit DeveloperImages(Options options);

  std::filesystem::path folder() const EXCLUDES(mutex_);
  // Remembers the folder (in the app settings when they are its home). Throws
  // std::runtime_error when the settings cannot be written.
  void set_folder(const std::filesystem::path& folder) EXCLUDES(mutex_);
  ios::DeveloperImageFolder contents() const { return ios::scan_developer_image_folder(folder()); }

  // Mounts the image that fits the device of this session (whose ProductVersion is
  // `version`). Returns false when one was mounted already. Throws ios::DeviceError with
  // the reason it could not (no_image_fits, developer_mode_off, signing_refused, ...).
  bool mount(ios::LockdownSession& session, const std::string& udid, const std::string& version)
      EXCLUDES(mutex_);

  // The mount running on this device, if one is.
  std::optional<MountProgress> mounting(const std::string& udid) const EXCLUDES(mutex_);

 private:
  const bool folder_in_settings_;
  const std::optional<std::string> signing_url_;
  mutable Mutex mutex_;
  std::filesystem::path folder_ GUARDED_BY(mutex_);
  std::map<std::string, MountProgress> mounting_ GUARDED_BY(mutex_);
};

}  // namespace velorin
