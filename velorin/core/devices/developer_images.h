#pragma once
// Where the developer disk images come from and putting them on a device: the folder the
// user chose (remembered in the app settings), the signing server for personalized images
// (the configuration's services.image_signing), and the mount in progress per device so
// that the status can show it. The engine's transport calls mount() when a device offers
// no location service; the image commands list and mount through it too.
//
// Threads: mount() blocks and runs on a device worker; everything else may be called from
// any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velorin/base/mutex.h"
#include "velorin/ios/developer_image_folder.h"
#include "velorin/ios/device_services.h"

namespace velorin {

struct MountProgress {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  bool downloading = false;  // fetching the image from the download source first
  // While downloading: the file on its way, and which of how many it is.
  std::string file;
  std::size_t file_number = 0;
  std::size_t file_count = 0;
};

// What the device card says while a mount runs: "Downloading DeveloperDiskImage.dmg (2 of
// 2): 3.5 of 20 MiB" or "Mounting the developer disk image...".
std::string mount_progress_text(const MountProgress& progress);

// The address of one file of a developer image at the download source: a template's
// {version} and {file} filled in, or the file's place in a repository laid out as the
// public one (DeveloperDiskImages/<version>/<file>, and
// PersonalizedImages/Xcode_iOS_DDI_Personalized/<file> for iOS 17 and later). `version` is
// digits and dots, or "Personalized".
std::string developer_image_url(const std::string& source, const std::string& version, const std::string& file);

class DeveloperImages {
 public:
  struct Options {
    // The folder of images; read from the app settings when nullopt.
    std::optional<std::filesystem::path> folder;
    // The signing server; the configuration's services.image_signing when nullopt.
    std::optional<std::string> signing_url;
    // For mount_on_device and reveal_developer_mode; null: no devices.
    std::shared_ptr<ios::DeviceServices> devices;
    // Where images missing from the folder are fetched: a repository laid out as the
    // public one (developer_image_url), or a URL template with {version} ("16.7", or
    // "Personalized" from iOS 17) and {file}; empty: never. The configuration's
    // services.developer_image_download when nullopt.
    std::optional<std::string> download_template;
    // Where fetched images are kept; the data folder's DeveloperDiskImages when nullopt.
    std::optional<std::filesystem::path> download_folder;
    // Where personalized images' tickets are kept per device until its nonce changes; the
    // data folder's PersonalizationTickets when nullopt.
    std::optional<std::filesystem::path> ticket_folder;
  };

  DeveloperImages() : DeveloperImages(Options{}) {}
  explicit DeveloperImages(Options options);

  std::filesystem::path folder() const EXCLUDES(mutex_);
  // Remembers the folder (in the app settings when they are its home). Throws
  // std::runtime_error when the settings cannot be written.
  void set_folder(const std::filesystem::path& folder) EXCLUDES(mutex_);
  ios::DeveloperImageFolder contents() const { return ios::scan_developer_image_folder(folder()); }
  // Where images missing from the folder are fetched; empty: nowhere.
  std::string download_source() const;

  // Mounts the image that fits the device of this session (whose ProductVersion is
  // `version`). Returns false when one was mounted already. Throws ios::DeviceError with
  // the reason it could not (no_image_fits, developer_mode_off, signing_refused, ...).
  bool mount(ios::LockdownSession& session, const std::string& udid, const std::string& version)
      EXCLUDES(mutex_);

  // The same over a session of its own (for the image commands). Blocking: a bridge
  // thread or a device worker.
  bool mount_on_device(const std::string& udid) EXCLUDES(mutex_);
  // Shows the Developer Mode switch in the device's Settings (AMFI). Blocking.
  void reveal_developer_mode(const std::string& udid);

  // The mount running on this device, if one is.
  std::optional<MountProgress> mounting(const std::string& udid) const EXCLUDES(mutex_);

  // Ends the download under way, if any, and refuses later ones: for the program's end,
  // so that no worker waits on a download.
  void stop_downloads() { downloads_stopped_ = true; }

 private:
  // An image to mount; `downloaded` is its folder in the download store when it came from
  // the download source, empty when from the chosen folder.
  struct FoundImage {
    ios::DeveloperImageChoice image;
    std::filesystem::path downloaded;
  };

  std::unique_ptr<ios::LockdownSession> open_session(const std::string& udid);
  // The image for this version, fetched from the download source when the chosen folder
  // has none. Throws DeviceError no_image_fits with the folder's own sentence, or with why
  // the download failed.
  FoundImage find_image(const std::string& udid, const std::string& version) EXCLUDES(mutex_, download_mutex_);
  // Fetches each of `files` into <store>/<key>, whole and checked or not at all.
  void download(const std::string& udid, const std::string& url_template, const std::filesystem::path& store,
                const std::string& key, std::span<const ios::DeveloperImageFile> files)
      REQUIRES(download_mutex_) EXCLUDES(mutex_);

  const bool folder_in_settings_;
  const std::shared_ptr<ios::DeviceServices> devices_;
  const std::optional<std::string> signing_url_;
  const std::optional<std::string> download_template_;
  const std::optional<std::filesystem::path> download_folder_;
  const std::optional<std::filesystem::path> ticket_folder_;
  mutable Mutex mutex_;
  std::filesystem::path folder_ GUARDED_BY(mutex_);
  std::map<std::string, MountProgress> mounting_ GUARDED_BY(mutex_);
  // One download at a time: a second phone of the same version waits, then finds the
  // first one's image in the store.
  Mutex download_mutex_;
  std::atomic<bool> downloads_stopped_{false};
};

}  // namespace velorin
