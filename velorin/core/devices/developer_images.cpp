#include "velorin/core/devices/developer_images.h"

#include <charconv>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "velorin/base/app_settings.h"
#include "velorin/base/config.h"
#include "velorin/base/http_client.h"
#include "velorin/base/paths.h"
#include "velorin/base/logging.h"
#include "velorin/ios/image_mounter.h"
#include "velorin/ios/location_route.h"
#include "velorin/ios/personalization_tickets.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.developer_images");

constexpr const char* kFolderSetting = "developer_image_folder";

std::filesystem::path folder_from_settings() {
  const json settings = app_settings::load();
  auto it = settings.find(kFolderSetting);
  return it != settings.end() && it->is_string() ? std::filesystem::path(it->get<std::string>())
                                                 : std::filesystem::path();
}

// The device's ECID as lockdown reports it (the image mounter may not); nullopt when it
// reports none.
std::optional<std::uint64_t> unique_chip_id(ios::LockdownSession& session) {
  std::optional<std::string> text;
  try {
    text = session.get_value("UniqueChipID");
  } catch (const ios::DeviceError&) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (!text || text->empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Caps on what a download source may send for each file: the images are tens of
// megabytes, the rest a few kilobytes.
std::uint64_t download_cap(const std::string& file) {
  const bool image = file.size() > 4 && file.compare(file.size() - 4, 4, ".dmg") == 0;
  return image ? 2ull * 1024 * 1024 * 1024 : 16ull * 1024 * 1024;
}

}  // namespace

std::string developer_image_url(const std::string& source, const std::string& version, const std::string& file) {
  if (source.find("{file}") != std::string::npos) {
    std::string url = source;
    using Placeholder = std::pair<std::string, std::string>;
    for (const auto& [name, value] : {Placeholder{"{version}", version}, Placeholder{"{file}", file}}) {
      for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size()))
        url.replace(at, name.size(), value);
    }
    return url;
  }
  const std::string base = source.empty() || source.back() != '/' ? source : source.substr(0, source.size() - 1);
  if (version == "Personalized") return base + "/PersonalizedImages/Xcode_iOS_DDI_Personalized/" + file;
  return base + "/DeveloperDiskImages/" + version + "/" + file;
}

DeveloperImages::DeveloperImages(Options options)
    : folder_in_settings_(!options.folder),
      devices_(std::move(options.devices)),
      signing_url_(std::move(options.signing_url)),
      download_template_(std::move(options.download_template)),
      download_folder_(std::move(options.download_folder)),
      ticket_folder_(std::move(options.ticket_folder)) {
  MutexLock lock(mutex_);
  folder_ = options.folder ? *options.folder : folder_from_settings();
}

std::filesystem::path DeveloperImages::folder() const {
  MutexLock lock(mutex_);
  return folder_;
}

void DeveloperImages::set_folder(const std::filesystem::path& folder) {
  if (folder_in_settings_) app_settings::save(json{{kFolderSetting, folder.string()}});
  MutexLock lock(mutex_);
  folder_ = folder;
}

std::string DeveloperImages::download_source() const {
  return download_template_ ? *download_template_ : config::service_url("developer_image_download");
}

std::optional<MountProgress> DeveloperImages::mounting(const std::string& udid) const {
  MutexLock lock(mutex_);
  auto it = mounting_.find(udid);
  if (it == mounting_.end()) return std::nullopt;
  return it->second;
}

bool DeveloperImages::mount(ios::LockdownSession& session, const std::string& udid, const std::string& version) {
  // Developer Mode comes first: no image helps while it is off.
  if (session.developer_mode_status() == false)
    throw ios::DeviceError(ios::DeviceErrorCode::developer_mode_off, "Developer Mode is off on the iPhone");
  const ios::DeveloperImageChoice image = find_image(udid, version);
  {
    MutexLock lock(mutex_);
    mounting_[udid] = MountProgress{};
  }
  struct Done {
    DeveloperImages* self;
    std::string udid;
    ~Done() {
      MutexLock lock(self->mutex_);
      self->mounting_.erase(udid);
    }
  } done{this, udid};

  const ios::PersonalizationTickets tickets(ticket_folder_ ? *ticket_folder_
                                                          : paths::data_dir() / "PersonalizationTickets");
  ios::MountOptions options;
  options.signing_url = signing_url_ ? *signing_url_ : config::service_url("image_signing");
  options.progress = [this, &udid](std::uint64_t sent, std::uint64_t total) {
    MutexLock lock(mutex_);
    mounting_[udid] = MountProgress{sent, total};
  };
  options.ecid = unique_chip_id(session);
  options.tickets = &tickets;
  options.udid = udid;
  ios::ImageMounterClient mounter(session.start_plist_service(ios::image_mounter_service),
                                  [&session] { return session.start_plist_service(ios::image_mounter_service); });
  bool mounted = false;
  if (const auto* signed_image = std::get_if<ios::DeveloperDiskImage>(&image)) {
    logger.info("Mounting the developer disk image {} on {}", signed_image->version, udid);
    mounted = ios::mount_developer_disk_image(mounter, *signed_image, options);
  } else {
    logger.info("Mounting the personalized developer image on {}", udid);
    mounted = ios::mount_personalized_image(mounter, std::get<ios::PersonalizedImageBundle>(image), options);
  }
  if (mounted) logger.info("Developer image mounted on {}", udid);
  return mounted;
}

ios::DeveloperImageChoice DeveloperImages::find_image(const std::string& udid, const std::string& version) {
  const std::filesystem::path chosen = folder();
  std::optional<ios::DeviceError> missing;
  if (!chosen.empty()) {
    try {
      return ios::choose_developer_image(ios::scan_developer_image_folder(chosen), version);
    } catch (const ios::DeviceError& e) {
      missing = e;
    }
  }
  const std::string url_template = download_source();
  if (url_template.empty()) {
    if (missing) throw *missing;
    throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits,
                           "no developer image folder is chosen: choose the folder that holds the developer disk images");
  }
  const std::filesystem::path store = download_folder_ ? *download_folder_ : paths::data_dir() / "DeveloperDiskImages";
  try {  // fetched before
    return ios::choose_developer_image(ios::scan_developer_image_folder(store), version);
  } catch (const ios::DeviceError&) {
  }

  // Only digits and dots (or the fixed word) go into the address.
  const bool personalized = ios::major_ios_version(version) >= ios::first_tunnel_ios_version;
  std::string key = "Personalized";
  if (!personalized) {
    const auto dot = version.find('.', version.find('.') + 1);
    key = version.substr(0, dot);
    if (key.empty() || key.find_first_not_of("0123456789.") != std::string::npos)
      throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits, "the iPhone reports no readable iOS version");
  }
  const std::vector<std::string> files =
      personalized ? std::vector<std::string>{"BuildManifest.plist", "Image.dmg.trustcache", "Image.dmg"}
                   : std::vector<std::string>{"DeveloperDiskImage.dmg.signature", "DeveloperDiskImage.dmg"};
  {
    MutexLock lock(mutex_);
    mounting_[udid] = MountProgress{0, 0, true};
  }
  struct Done {
    DeveloperImages* self;
    const std::string& udid;
    ~Done() {
      MutexLock lock(self->mutex_);
      self->mounting_.erase(udid);
    }
  } done{this, udid};
  for (const std::string& file : files) {
    const std::string url = developer_image_url(url_template, key, file);
    http::DownloadOptions options;
    options.max_bytes = download_cap(file);
    options.progress = [this, &udid](std::uint64_t received, std::uint64_t total) {
      MutexLock lock(mutex_);
      mounting_[udid] = MountProgress{received, total, true};
    };
    logger.info("Downloading {} for iOS {}", file, key);
    try {
      http::download_file(url, store / key / file, options);
    } catch (const http::RequestError& e) {
      throw ios::DeviceError(
          ios::DeviceErrorCode::no_image_fits,
          fmt::format("The developer image could not be downloaded ({}: {}); choose a folder that holds the "
                      "developer disk images",
                      file, e.what()));
    }
  }
  return ios::choose_developer_image(ios::scan_developer_image_folder(store), version);
}

std::unique_ptr<ios::LockdownSession> DeveloperImages::open_session(const std::string& udid) {
  if (!devices_) throw ios::DeviceError(ios::DeviceErrorCode::device_gone, "no device service is available");
  return devices_->open_lockdown(udid);
}

bool DeveloperImages::mount_on_device(const std::string& udid) {
  auto session = open_session(udid);
  const std::string version = session->get_value("ProductVersion").value_or(ios::unknown_ios_version);
  return mount(*session, udid, version);
}

void DeveloperImages::reveal_developer_mode(const std::string& udid) {
  auto session = open_session(udid);
  ios::reveal_developer_mode(*session);
}

}  // namespace velorin
