/*
 * Finds the developer disk image that fits an iPhone's iOS version, fetching it when needed, and
 * mounts it over a lockdown session. A mount first asks find_image(), which tries the user's
 * folder, then the store of earlier downloads, then the download source. The download and the
 * mount both report through the per-device map mounting_, which mounting() reads from other
 * threads and mount_progress_text() turns into a sentence. mutex_ guards that map and the chosen
 * folder and is held only briefly, while download_mutex_ stays locked for a whole fetch and is
 * taken before mutex_. Downloaded files that the phone refuses are deleted, so that the next try
 * fetches them afresh.
 */
#include "velorin/core/devices/developer_images.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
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

// An absent or non-string setting gives an empty path, which find_image() takes as "no folder
// chosen".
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
    // A failed query is no reason to give up the mount: the caller passes on an empty ECID and
    // carries on.
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (!text || text->empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be one decimal number that fits 64 bits. "123 " stops at the space and
  // "0x1A" at the x, so both give nullopt rather than 123 or 0.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::string developer_image_url(const std::string& source, const std::string& version, const std::string& file) {
  // {file} alone decides that the source is a template. A source with {version} but no {file} is
  // taken as a repository's base address, its braces left as they are.
  if (source.find("{file}") != std::string::npos) {
    std::string url = source;
    using Placeholder = std::pair<std::string, std::string>;
    for (const auto& [name, value] : {Placeholder{"{version}", version}, Placeholder{"{file}", file}}) {
      // The search resumes behind the inserted value, so a value that contained its own
      // placeholder could not loop forever. With "16.7" and "a.dmg", "x/{version}/{file}" becomes
      // "x/16.7/{file}" and then "x/16.7/a.dmg".
      for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size()))
        url.replace(at, name.size(), value);
    }
    return url;
  }
  // Drops one trailing slash, since the paths added below begin with one. The empty test comes
  // first because back() on an empty string is undefined.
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
  // Settings are read only when no folder was given, the same condition that makes set_folder()
  // write them. A folder passed in the options therefore never touches the user's settings.
  folder_ = options.folder ? *options.folder : folder_from_settings();
}

std::filesystem::path DeveloperImages::folder() const {
  MutexLock lock(mutex_);
  return folder_;
}

void DeveloperImages::set_folder(const std::filesystem::path& folder) {
  // Saved before the member changes: if saving throws, folder() still returns the old folder, in
  // step with the settings.
  if (folder_in_settings_) app_settings::save(json{{kFolderSetting, folder.string()}});
  MutexLock lock(mutex_);
  folder_ = folder;
}

std::string DeveloperImages::download_source() const {
  // A template that is set but empty counts as given: it turns downloading off instead of falling
  // back to the configuration.
  return download_template_ ? *download_template_ : config::service_url("developer_image_download");
}

std::optional<MountProgress> DeveloperImages::mounting(const std::string& udid) const {
  MutexLock lock(mutex_);
  auto it = mounting_.find(udid);
  if (it == mounting_.end()) return std::nullopt;
  return it->second;
}

std::string mount_progress_text(const MountProgress& progress) {
  if (!progress.downloading) return "Mounting the developer disk image...";
  if (progress.file.empty()) return "Downloading the developer disk image...";
  std::string text = fmt::format("Downloading {} ({} of {})", progress.file, progress.file_number, progress.file_count);
  // A total of 0 means the size is not known, so only the amount received is shown, and nothing at
  // all while that is 0 too.
  if (progress.total) {
    text += fmt::format(": {} of {}", http::byte_size_text(progress.sent), http::byte_size_text(progress.total));
  } else if (progress.sent) {
    text += ": " + http::byte_size_text(progress.sent);
  }
  return text;
}

namespace {

// A failure of the mount that the downloaded files are to blame for: the iPhone refused
// them, or they could not be read as an image's files.
bool files_at_fault(const ios::DeviceError& e) {
  return e.code() == ios::DeviceErrorCode::image_refused || e.code() == ios::DeviceErrorCode::no_image_fits;
}

void remove_download(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload does not throw on file system errors, so a failed removal is only
  // logged and cannot replace the error a caller is about to report. A folder that does not exist
  // is no error.
  std::filesystem::remove_all(folder, ec);
  if (ec) logger.warning("Could not remove the downloaded developer image {}: {}", folder.string(), ec.message());
}

// The folder an image's files lie in.
std::filesystem::path folder_of(const ios::DeveloperImageChoice& image) {
  if (const auto* signed_image = std::get_if<ios::DeveloperDiskImage>(&image)) return signed_image->image.parent_path();
  return std::get<ios::PersonalizedImageBundle>(image).image.parent_path();
}

}  // namespace

bool DeveloperImages::mount(ios::LockdownSession& session, const std::string& udid, const std::string& version) {
  // Developer Mode comes first: no image helps while it is off.
  if (session.developer_mode_status() == false)
    throw ios::DeviceError(ios::DeviceErrorCode::developer_mode_off, "Developer Mode is off on the iPhone");
  // Must come before the entry below is made: download() keeps its own entry under the same udid
  // and erases it when it ends, which would wipe out this one.
  const FoundImage found = find_image(udid, version);
  {
    MutexLock lock(mutex_);
    mounting_[udid] = MountProgress{};
  }
  struct Done {
    DeveloperImages* self;
    std::string udid;
    // Clears the entry on every way out, exceptions included; otherwise mounting() would go on
    // reporting a mount that has ended. It locks mutex_ itself, so the mutex must not be held when
    // this scope is left.
    ~Done() {
      MutexLock lock(self->mutex_);
      self->mounting_.erase(udid);
    }
  } done{this, udid};

  // Declared outside the try block and ahead of the options, which hold only a pointer to it, so
  // it outlives the mount calls.
  const ios::PersonalizationTickets tickets(ticket_folder_ ? *ticket_folder_
                                                          : paths::data_dir() / "PersonalizationTickets");
  ios::MountOptions options;
  options.signing_url = signing_url_ ? *signing_url_ : config::service_url("image_signing");
  options.progress = [this, &udid](std::uint64_t sent, std::uint64_t total) {
    MutexLock lock(mutex_);
    // The fields left out keep their defaults, so downloading stays false and the text reads
    // "Mounting" rather than "Downloading".
    mounting_[udid] = MountProgress{sent, total};
  };
  options.ecid = unique_chip_id(session);
  options.tickets = &tickets;
  options.udid = udid;
  bool mounted = false;
  try {
    ios::ImageMounterClient mounter(session.start_plist_service(ios::image_mounter_service),
                                    [&session] { return session.start_plist_service(ios::image_mounter_service); });
    if (const auto* signed_image = std::get_if<ios::DeveloperDiskImage>(&found.image)) {
      logger.info("Mounting the developer disk image {} on {}", signed_image->version, udid);
      mounted = ios::mount_developer_disk_image(mounter, *signed_image, options);
    } else {
      logger.info("Mounting the personalized developer image on {}", udid);
      mounted = ios::mount_personalized_image(mounter, std::get<ios::PersonalizedImageBundle>(found.image), options);
    }
  } catch (const ios::DeviceError& e) {
    // An empty `downloaded` means the image came from the user's own folder, which is never
    // deleted. Other failures, such as a lost connection, say nothing against the files, so they
    // pass through unchanged and the download is kept.
    if (found.downloaded.empty() || !files_at_fault(e)) throw;
    // Kept, it would be offered again at every mount.
    logger.warning("The downloaded developer image {} is not usable ({}); removing it", found.downloaded.string(),
                   e.what());
    remove_download(found.downloaded);
    // Keeps the error code, so callers that branch on it see the same reason; only the sentence
    // changes.
    throw ios::DeviceError(e.code(), fmt::format("The downloaded developer image cannot be used ({}). Velorin removed "
                                                 "it; the next try downloads it again.",
                                                 e.what()));
  }
  if (mounted) logger.info("Developer image mounted on {}", udid);
  return mounted;
}

DeveloperImages::FoundImage DeveloperImages::find_image(const std::string& udid, const std::string& version) {
  const std::filesystem::path chosen = folder();
  std::optional<ios::DeviceError> missing;
  if (!chosen.empty()) {
    try {
      return {ios::choose_developer_image(ios::scan_developer_image_folder(chosen), version), {}};
    } catch (const ios::DeviceError& e) {
      // Held back because the download source may still supply the image. It is thrown only when
      // there is no source; after that, the download's own error is the one reported.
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
  // Only digits and dots (or the fixed word) go into the address and the store's folder names.
  const bool personalized = ios::major_ios_version(version) >= ios::first_tunnel_ios_version;
  std::string key = "Personalized";
  if (!personalized) {
    // Cuts the version at its second dot: "16.7.10" gives "16.7", and "16.7" stays whole. For "16"
    // the first find returns npos, npos + 1 wraps to 0, the second find again finds no dot, and
    // substr keeps all of "16".
    const auto dot = version.find('.', version.find('.') + 1);
    key = version.substr(0, dot);
    if (key.empty() || key.find_first_not_of("0123456789.") != std::string::npos)
      throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits, "the iPhone reports no readable iOS version");
  }
  const auto fetched = [&]() -> std::optional<FoundImage> {
    try {
      ios::DeveloperImageChoice image = ios::choose_developer_image(ios::scan_developer_image_folder(store), version);
      // Read before the image is moved into the result below, as the paths would be gone
      // afterwards.
      std::filesystem::path folder = folder_of(image);
      // Only a folder of its own is ever removed, never the store.
      if (folder == store) folder.clear();
      return FoundImage{std::move(image), std::move(folder)};
    } catch (const ios::DeviceError&) {
      // An absent store, an empty one and one without a fitting image all count as "not fetched
      // yet".
      return std::nullopt;
    }
  };

  // Taken before the store is searched and held until the function returns, so no other thread
  // searches the store here while its files are half written. Devices with other iOS versions wait
  // as well, and have no progress entry meanwhile.
  MutexLock downloading(download_mutex_);
  if (std::optional<FoundImage> before = fetched()) return std::move(*before);
  if (personalized) download(udid, url_template, store, key, ios::personalized_image_files);
  else download(udid, url_template, store, key, ios::signed_image_files);
  if (std::optional<FoundImage> now = fetched()) return std::move(*now);
  // The files arrived whole but do not fit. Left in place, they would only take up space, as the
  // next attempt clears the folder anyway.
  remove_download(store / key);
  throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits,
                         "The downloaded developer image does not fit this iPhone; Velorin removed it.");
}

namespace {

// Creates the folder when missing and makes it the user's alone, as it may hold what an
// older version left readable to all.
void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Skipped when creating the folder failed, so that ec still holds the first error for the
  // message. The permissions are replaced, not added to, which also narrows a folder that already
  // existed.
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec)
    throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits,
                           fmt::format("The developer image cannot be saved in {}: {}.", folder.string(), ec.message()));
}

}  // namespace

void DeveloperImages::download(const std::string& udid, const std::string& url_template,
                               const std::filesystem::path& store, const std::string& key,
                               std::span<const ios::DeveloperImageFile> files) {
  const std::filesystem::path folder = store / key;
  remove_download(folder);  // what an interrupted or refused download left
  // The store needs its own call: creating the inner folder would create the store too, but would
  // restrict only the inner one.
  make_private_folder(store);
  make_private_folder(folder);
  {
    MutexLock lock(mutex_);
    // Without a file name yet, the progress text is the general "Downloading the developer disk
    // image..." until the first progress call fills it in.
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
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ios::DeveloperImageFile& file = files[i];
    http::DownloadOptions options;
    options.headers = {{"User-Agent", http::user_agent()}};
    options.max_bytes = file.max_bytes;
    // Time for the largest such file at 256 KiB/s, and a minute more.
    options.deadline = std::min<std::chrono::milliseconds>(
        std::chrono::minutes(30), std::chrono::minutes(1) + std::chrono::seconds(file.max_bytes / (256 * 1024)));
    options.progress = [this, &udid, &file, i, count = files.size()](std::uint64_t received, std::uint64_t total) {
      MutexLock lock(mutex_);
      mounting_[udid] = MountProgress{received, total, true, file.name, i + 1, count};
    };
    // stop_downloads() sets this flag from another thread; an atomic lets it be read without
    // mutex_.
    options.cancelled = [this] { return downloads_stopped_.load(); };
    logger.info("Downloading {} for iOS {}", file.name, key);
    try {
      // Catches a stop that came before this file was begun. Thrown as a RequestError, it takes
      // the same path as a failed transfer, so the folder is cleared and the caller gets a
      // DeviceError.
      if (downloads_stopped_) throw http::RequestError("the download was cancelled");
      http::download_file(developer_image_url(url_template, key, file.name), folder / file.name, options);
    } catch (const http::RequestError& e) {
      // Removes the files already completed in this run too, so a retry starts again from the
      // first one.
      remove_download(folder);  // no half an image left to be offered
      logger.warning("Downloading {} for iOS {} failed: {}", file.name, key, e.what());
      throw ios::DeviceError(ios::DeviceErrorCode::no_image_fits,
                             fmt::format("The developer image download failed at {}: {}. Check the download address "
                                         "(developer_image_download in config.json), or choose a folder that holds "
                                         "the developer disk images.",
                                         file.name, e.what()));
    }
  }
}

std::unique_ptr<ios::LockdownSession> DeveloperImages::open_session(const std::string& udid) {
  if (!devices_) throw ios::DeviceError(ios::DeviceErrorCode::device_gone, "no device service is available");
  return devices_->open_lockdown(udid);
}

bool DeveloperImages::mount_on_device(const std::string& udid) {
  auto session = open_session(udid);
  // A device that reports no version gets the placeholder version, and it is left to mount() to
  // decide whether an image fits.
  const std::string version = session->get_value("ProductVersion").value_or(ios::unknown_ios_version);
  return mount(*session, udid, version);
}

void DeveloperImages::reveal_developer_mode(const std::string& udid) {
  auto session = open_session(udid);
  ios::reveal_developer_mode(*session);
}

}  // namespace velorin
