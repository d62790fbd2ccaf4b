#include "velorin/core/devices/developer_images.h"

#include <variant>

#include "velorin/base/app_settings.h"
#include "velorin/base/config.h"
#include "velorin/base/logging.h"
#include "velorin/ios/image_mounter.h"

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

}  // namespace

DeveloperImages::DeveloperImages(Options options)
    : folder_in_settings_(!options.folder), signing_url_(std::move(options.signing_url)) {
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

std::optional<MountProgress> DeveloperImages::mounting(const std::string& udid) const {
  MutexLock lock(mutex_);
  auto it = mounting_.find(udid);
  if (it == mounting_.end()) return std::nullopt;
  return it->second;
}

bool DeveloperImages::mount(ios::LockdownSession& session, const std::string& udid, const std::string& version) {
  const std::filesystem::path chosen = folder();
  if (chosen.empty())
    throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits,
                           "no developer image folder is chosen: choose the folder that holds the developer disk images");
  const ios::DeveloperImageChoice image = ios::choose_developer_image(ios::scan_developer_image_folder(chosen), version);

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

  ios::MountOptions options;
  options.signing_url = signing_url_ ? *signing_url_ : config::service_url("image_signing");
  options.progress = [this, &udid](std::uint64_t sent, std::uint64_t total) {
    MutexLock lock(mutex_);
    mounting_[udid] = MountProgress{sent, total};
  };
  ios::ImageMounterClient mounter(session.start_plist_service(ios::image_mounter_service));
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

}  // namespace velorin
