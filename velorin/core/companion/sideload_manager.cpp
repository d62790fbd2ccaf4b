/*
 * Locates Sideloadly and Velorin.ipa, starts one with the other, reads when the companion app's
 * profile expires, and builds a phone's pairing file. The blocking phone work runs on the worker
 * pool while its coroutine waits. get_status does not contact the phone: it shows the expiry that
 * read_installed_expiry last cached for that UDID, so a successful read must come first. Separate
 * mutexes guard the found paths and the expiry cache. The time of the last launch is kept in the
 * state file.
 */
#include "velorin/core/companion/sideload_manager.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "velorin/base/config.h"
#include "velorin/base/offload.h"
#include "velorin/base/file_io.h"
#include "velorin/ios/udid.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/rounding.h"
#include "velorin/base/state_file.h"
#include "velorin/base/system_text.h"
#include "velorin/base/utf8.h"

namespace velorin {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("velorin.sideload");

constexpr const char* kNotInstalled = "Sideloadly is not installed on this PC.";
constexpr const char* kNoIpa = "Velorin.ipa was not found in the app folder.";
constexpr const char* kLaunched = "Sideloadly opened with Velorin.ipa. Enter your Apple ID and press Start.";
constexpr const char* kAccessBlocked =
    "Windows blocked access to the pairing record. Re-plug the iPhone, tap Trust, and try again.";
constexpr const char* kNotPaired = "This iPhone isn't paired with this PC yet. Unlock it, tap Trust, and try again.";
constexpr const char* kIncomplete =
    "The pairing record is incomplete. Unpair (Settings \u2192 General \u2192 Transfer or Reset \u2192 Reset Location "
    "& Privacy) and trust this PC again.";

// The error_code form makes a path that cannot be examined count as no file instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> first_file(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    if (is_file(path)) return path;
  }
  return std::nullopt;
}

// A node that yields no text becomes an empty string, so it adds nothing to the text searched for
// the app's hints.
std::string text_of(plist_t node) { return ios::plist_scalar_text(node).value_or(""); }

// The latest ExpirationDate among the companion app's profiles, if any.
std::optional<double> latest_companion_expiry(const std::vector<std::string>& profiles) {
  std::optional<double> latest;
  for (const auto& profile : profiles) {
    ios::PlistNode payload = SideloadManager::extract_profile_payload(profile);
    if (!payload || plist_get_node_type(payload.get()) != PLIST_DICT) continue;
    plist_t dict = payload.get();
    // Nodes taken from a dictionary still belong to it: they must not be freed, and they are valid
    // only while payload lives.
    plist_t entitlements = plist_dict_get_item(dict, "Entitlements");
    plist_t app_id = nullptr;
    if (entitlements && plist_get_node_type(entitlements) == PLIST_DICT) {
      app_id = plist_dict_get_item(entitlements, "application-identifier");
    }
    // The three fields are searched as one lower-case string, so a hint found in any of them is
    // enough; the hints must be lower-case themselves to match. The spaces keep the end of one
    // field from joining the start of the next.
    std::string search = utf8::ascii_lower(text_of(plist_dict_get_item(dict, "Name")) + " " +
                                     text_of(plist_dict_get_item(dict, "AppIDName")) + " " + text_of(app_id));
    bool matches = false;
    for (auto hint : BUNDLE_HINTS) matches = matches || search.find(hint) != std::string::npos;
    if (!matches) continue;
    auto expires = ios::plist_date_unix(plist_dict_get_item(dict, "ExpirationDate"));
    if (!expires) continue;
    // A phone may hold several matching profiles, as after a renewal; with expiries 1000 and 2000
    // the result is 2000.
    if (!latest || *expires > *latest) latest = expires;
  }
  return latest;
}

// Keeps two outcomes apart: ok without a latest date means the phone was read and holds no
// matching dated profile, while ok being false means nothing is known and error says why.
struct ProfilesRead {
  bool ok = false;
  std::string error;
  std::optional<double> latest;
};

// Reads a whole file, telling apart a missing file and a denied one.
enum class FileRead { ok, missing, denied };
#if defined(_WIN32)
// Binary mode stops the C runtime from translating line ends or stopping at a Ctrl-Z byte. The
// handle is not inherited, so a program started meanwhile does not receive it.
int open_for_reading(const fs::path& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int read_some(int fd, char* buf, unsigned size) { return ::_read(fd, buf, size); }
void close_file(int fd) { ::_close(fd); }
#else
// O_CLOEXEC keeps the descriptor out of any program started while the record is being read.
int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
ssize_t read_some(int fd, char* buf, size_t size) { return ::read(fd, buf, size); }
void close_file(int fd) { ::close(fd); }
#endif

FileRead read_record_file(const fs::path& path, std::string& out) {
  int fd = open_for_reading(path);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    // Errors other than missing and denied are thrown, since the caller has no fixed message for
    // them.
    if (err == ENOENT || err == ENOTDIR) return FileRead::missing;
    if (err == EACCES || err == EPERM) return FileRead::denied;
    throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
  }
  out.clear();
  char buf[8192];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved before closing, which may overwrite errno.
      int err = errno;
      close_file(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close_file(fd);
  return FileRead::ok;
}

// A dictionary without entries counts as no record, which sends build_pairing_file_blocking on to
// the lockdown folder.
bool is_empty_record(plist_t record) {
  return !record || plist_get_node_type(record) != PLIST_DICT || plist_dict_get_size(record) == 0;
}

}  // namespace

std::string SIDESTORE_SOURCE_URL() { return config::service_url("sidestore_source"); }

fs::path SideloadManager::default_lockdown_dir() {
#if defined(_WIN32)
  // %ProgramData% is C:\ProgramData unless the system was set up elsewhere.
  const fs::path program_data = system_text::environment_path("ProgramData").value_or(fs::path("C:\\ProgramData"));
  return program_data / "Apple" / "Lockdown";
#elif defined(__APPLE__)
  return fs::path("/var/db/lockdown");
#else
  return fs::path("/var/lib/lockdown");
#endif
}

SideloadManager::SideloadManager(asio::thread_pool& workers) : SideloadManager(workers, Options{}) {}

// The clock and launcher are taken from options_, so that member must be declared before them in
// the class. Scanning here gives the path accessors an answer before the first status call.
SideloadManager::SideloadManager(asio::thread_pool& workers, Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::instance()),
      launcher_(options_.launcher),
      workers_(workers) {
  refresh_paths();
}

fs::path SideloadManager::state_file_path() const {
  return options_.state_file ? *options_.state_file : paths::state_file();
}

fs::path SideloadManager::resource_dir() const {
  return options_.resource_dir ? *options_.resource_dir : paths::resource_dir();
}

// Looks on disk without the lock and then stores both results under it, so readers do not wait for
// file checks and no reader sees a half-written path. Each scan replaces the last one, so a
// program or file removed since then becomes nullopt. Earlier candidates win.
void SideloadManager::refresh_paths() {
  std::vector<fs::path> exe_candidates;
  // An unset (or empty) LOCALAPPDATA leaves the per-user path unexpanded: not found.
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    exe_candidates.push_back(fs::path(local) / "Sideloadly" / "sideloadly.exe");
  }
  std::vector<fs::path> program_files;
  // A given list replaces the default folders, even when it is empty. Without one, systems other
  // than Windows have no folders to add here.
  if (options_.program_files_dirs) {
    program_files = *options_.program_files_dirs;
  } else {
#ifdef _WIN32
    program_files = {"C:\\Program Files", "C:\\Program Files (x86)"};
#endif
  }
  for (const auto& dir : program_files) exe_candidates.push_back(dir / "Sideloadly" / "sideloadly.exe");

  fs::path resources = resource_dir().lexically_normal();
  // A trailing separator leaves an empty file name, and parent_path would then only strip the
  // separator. This turns "/opt/app/resources/" into "/opt/app/resources", so that the parent
  // below is /opt/app.
  if (!resources.has_filename() && resources.has_parent_path()) resources = resources.parent_path();
  fs::path parent = resources.parent_path();
  // For /opt/app/resources the places tried are its ipa folder, then /opt/app, then /opt.
  std::vector<fs::path> ipa_candidates = {resources / "ipa" / "Velorin.ipa", parent / "Velorin.ipa",
                                          parent.parent_path() / "Velorin.ipa"};

  auto exe = first_file(exe_candidates);
  auto ipa = first_file(ipa_candidates);
  MutexLock lock(paths_mutex_);
  sideloadly_exe_ = std::move(exe);
  ipa_path_ = std::move(ipa);
}

// Returns a copy, because another thread's refresh may replace the member as soon as the lock is
// released.
std::optional<fs::path> SideloadManager::sideloadly_exe() const {
  MutexLock lock(paths_mutex_);
  return sideloadly_exe_;
}

std::optional<fs::path> SideloadManager::ipa_path() const {
  MutexLock lock(paths_mutex_);
  return ipa_path_;
}

// A provisioning profile is a signed container with its property list inside as plain XML; this
// cuts that XML out and parses it. A missing marker, or an end before the start, gives an empty
// node.
ios::PlistNode SideloadManager::extract_profile_payload(std::string_view profile) {
  size_t start = profile.find("<?xml");
  size_t end = profile.find("</plist>");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return {};
  // Moves past the closing tag so that it stays in the slice: with the start at 60 and the tag at
  // 500, the end is 508 and the length 448.
  end += std::string_view("</plist>").size();
  return ios::parse_plist(profile.substr(start, end - start));
}

// The UDID is taken by value so that it lives in the coroutine's frame. The lambda refers to it
// from a worker thread, which holds because the coroutine waits for the result before it goes on.
asio::awaitable<json> SideloadManager::read_installed_expiry(std::string udid) {
  auto read_profiles = [&] {
    ProfilesRead result;
    try {
      if (!options_.devices) throw ios::DeviceError("no device service is available");
      auto session = options_.devices->open_lockdown(udid);
      auto profiles = session->copy_provisioning_profiles();
      result.latest = latest_companion_expiry(profiles);
      result.ok = true;
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  };
  ProfilesRead read = co_await run_on(workers_, read_profiles);

  if (!read.ok) {
    logger.info("Could not read provisioning profiles: {}", read.error);
    json failed = json::object();
    failed["known"] = false;
    failed["error"] = read.error;
    // Returns before the cache is touched, so an earlier good reading remains available to
    // get_status.
    co_return failed;
  }

  json result = json::object();
  result["known"] = true;
  if (!read.latest) {
    result["installed"] = false;
  } else {
    double remaining = *read.latest - clock_->wall();
    result["installed"] = true;
    result["expires_at"] = *read.latest;
    // Never negative: an expiry 50 seconds ago gives 0 remaining, expired true and needs_refresh
    // true. With 90000.7 seconds left it gives 90000 and neither flag, as the refresh limit is one
    // day.
    result["remaining_seconds"] = std::max<long long>(0, static_cast<long long>(std::trunc(remaining)));
    result["expired"] = remaining <= 0;
    result["needs_refresh"] = remaining < 86400;
  }
  {
    MutexLock lock(cache_mutex_);
    expiry_cache_[udid] = result;
  }
  co_return result;
}

// Rescans the disk at each call, so newly installed files show up without a restart. With no
// cached reading for the UDID, the expiry says only that it is not known.
json SideloadManager::get_status(const std::optional<std::string>& udid) {
  refresh_paths();
  json expiry;
  {
    MutexLock lock(cache_mutex_);
    auto it = expiry_cache_.find(udid.value_or(""));
    if (it != expiry_cache_.end()) expiry = it->second;
  }
  if (expiry.is_null()) expiry = json{{"known", false}};

  auto expires_at = expiry.find("expires_at");
  if (expiry.value("installed", false) == true && expires_at != expiry.end() && expires_at->is_number() &&
      expires_at->get<double>() != 0) {
    // The cached count was right only when the phone was read, so it is worked out again from the
    // fixed expiry date. With 200000 seconds left the display is "2d 7h": two whole days, then
    // 27200 seconds, which hold seven whole hours.
    double remaining = expires_at->get<double>() - clock_->wall();
    long long seconds = std::max<long long>(0, static_cast<long long>(std::trunc(remaining)));
    expiry["remaining_seconds"] = seconds;
    expiry["remaining_display"] =
        seconds > 0 ? std::to_string(seconds / 86400) + "d " + std::to_string(seconds % 86400 / 3600) + "h"
                    : std::string("Expired");
  }

  auto exe = sideloadly_exe();
  auto ipa = ipa_path();
  // Stays 0 when there is no file or its size cannot be read; otherwise 1572864 bytes show as 1.5.
  json ipa_size_mb = 0;
  if (ipa) {
    std::error_code ec;
    auto size = fs::file_size(*ipa, ec);
    if (!ec) ipa_size_mb = round_to(static_cast<double>(size) / 1048576.0, 2);
  }
  json last_launch = 0;
  // A state that is absent, is not an object or has no numeric entry leaves the last launch at 0.
  if (auto state = state_file::read(state_file_path()); state && state->is_object()) {
    auto it = state->find("last_sideload_launch");
    if (it != state->end() && it->is_number()) last_launch = *it;
  }

  json status = json::object();
  status["sideloadly_installed"] = exe.has_value();
  status["sideloadly_path"] = exe ? json(exe->string()) : json(nullptr);
  status["ipa_available"] = ipa.has_value();
  status["ipa_path"] = ipa ? json(ipa->string()) : json(nullptr);
  status["ipa_size_mb"] = ipa_size_mb;
  status["expiry"] = expiry;
  status["last_install_launch"] = last_launch;
  status["sidestore_source_url"] = SIDESTORE_SOURCE_URL();
  return status;
}

// Scans again first, so the decision does not rest on paths found at an earlier call. Expected
// failures come back as success false with a text to show, and are not thrown.
json SideloadManager::launch_sideloadly() {
  refresh_paths();
  auto exe = sideloadly_exe();
  auto ipa = ipa_path();
  auto failure = [](std::string error) {
    json result = json::object();
    result["success"] = false;
    result["error"] = std::move(error);
    return result;
  };
  if (!exe) return failure(kNotInstalled);
  if (!ipa) return failure(kNoIpa);
  if (!launcher_) return failure("Starting programs is not available here.");
  try {
    launcher_->start(*exe, {ipa->string()});
  } catch (const std::system_error& e) {
    // The code's message is the system's reason alone, without the context that what() adds. This
    // handler must precede the general one, since system_error derives from std::exception.
    return failure(e.code().message());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  // Sideloadly has already been started by now, so failing to record the time is only logged and
  // the answer is still success.
  try {
    double now = clock_->wall();
    state_file::update(state_file_path(), [now](json& state) { state["last_sideload_launch"] = now; });
  } catch (const std::exception& e) {
    logger.debug("Could not save state: {}", e.what());
  }
  json result = json::object();
  result["success"] = true;
  result["message"] = kLaunched;
  return result;
}

asio::awaitable<std::string> SideloadManager::build_pairing_file(std::string udid) {
  // Refers to the coroutine's own copy of the UDID, which stays alive while the worker runs.
  auto build = [&] { return build_pairing_file_blocking(udid); };
  co_return co_await run_on(workers_, build);
}

// Tries the multiplexer's pair record first and the system's lockdown folder second, then checks
// the record and adds the UDID. It blocks on the phone and the disk, so build_pairing_file runs it
// on a worker. PairingFileError carries the messages meant for the user; other failures leave as
// other exception types.
std::string SideloadManager::build_pairing_file_blocking(const std::string& udid) {
  // The record grants full access to the phone: none of it is ever logged.
  ios::PlistNode record;
  try {
    auto devices = options_.devices;
    if (!devices) throw ios::DeviceError("no device service is available");
    // The session itself is not kept. If opening it throws, the record is not requested and the
    // lockdown folder is tried instead.
    devices->open_lockdown(udid);
    if (auto bytes = devices->read_pair_record(udid)) {
      record = ios::parse_plist(*bytes);
      if (!record) throw ios::DeviceError("the multiplexer's pair record is not a property list");
    }
  } catch (const std::exception& e) {
    logger.info("pair record via usbmuxd failed: {}", e.what());
    // Drops whatever was parsed before the failure, so the test below takes the file route.
    record.reset();
  }

  if (is_empty_record(record.get())) {
    // The UDID becomes part of a file name: nothing but letters, digits and hyphens.
    if (!ios::is_file_safe_udid(udid)) throw PairingFileError(kNotPaired);
    fs::path lockdown_dir = options_.lockdown_dir ? *options_.lockdown_dir : default_lockdown_dir();
    fs::path file = lockdown_dir / (udid + ".plist");
    std::string bytes;
    // Missing and denied need different advice, to pair the phone or to plug it in again; any
    // other read error passes through as a system_error.
    switch (read_record_file(file, bytes)) {
      case FileRead::missing: throw PairingFileError(kNotPaired);
      case FileRead::denied: throw PairingFileError(kAccessBlocked);
      case FileRead::ok: break;
    }
    record = ios::parse_plist(bytes);
    if (!record) throw std::runtime_error("the pairing record in " + file.string() + " is not a property list");
  }

  plist_t dict = record.get();
  // Applies to a record from either source: without both certificates the file would be useless
  // for pairing, so the user is told to trust the computer again.
  if (plist_get_node_type(dict) != PLIST_DICT || !plist_dict_get_item(dict, "HostCertificate") ||
      !plist_dict_get_item(dict, "DeviceCertificate")) {
    throw PairingFileError(kIncomplete);
  }
  // The dictionary takes ownership of the new string node, so it is not freed here; an existing
  // UDID entry is replaced.
  plist_dict_set_item(dict, "UDID", plist_new_string(udid.c_str()));
  ios::PlistNode sorted = ios::plist_sorted_copy(dict);
  return ios::plist_to_xml_text(sorted.get());
}

void SideloadManager::write_pairing_file(const fs::path& path, std::string_view bytes) {
  // The file holds the credentials that let a computer talk to the phone, so access is limited to
  // its owner.
  write_file_atomically(path, bytes, {.owner_only = true});
}

}  // namespace velorin
