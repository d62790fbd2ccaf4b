#include "velorin/base/config.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/json_values.h"
#include "velorin/base/logging.h"
#include "velorin/base/mutex.h"
#include "velorin/base/paths.h"

namespace velorin::config {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("velorin.config");

// Every configuration built in this run. The newest is the current one; the earlier ones
// stay, because a reader may still hold a reference into one of them.
struct Shared {
  Mutex mutex;
  std::atomic<const json*> current{nullptr};
  std::vector<std::unique_ptr<json>> built GUARDED_BY(mutex);
  std::optional<std::string> problem GUARDED_BY(mutex);
  bool dismissed GUARDED_BY(mutex) = false;
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: threads may read it while the process ends
  return *s;
}

void install(Shared& s, json value, std::optional<std::string> problem) REQUIRES(s.mutex) {
  s.built.push_back(std::make_unique<json>(std::move(value)));
  s.current.store(s.built.back().get(), std::memory_order_release);
  if (!problem) s.dismissed = false;
  s.problem = std::move(problem);
}

// Reads both files; the user's file's problem, if any, is what pauses the services.
void rebuild(Shared& s) REQUIRES(s.mutex) {
  std::vector<FileProblem> problems;
  json value = load({paths::default_config(), paths::user_config()}, &problems);
  std::optional<std::string> problem;
  const fs::path user = paths::user_config();
  for (const FileProblem& p : problems) {
    if (p.file == user) problem = p.message;
  }
  install(s, std::move(value), std::move(problem));
}

// Where a syntax error is, as "line L, column C: what", from the parser's byte count.
std::string describe_parse_error(const std::string& text, const json::parse_error& e) {
  size_t upto = std::min<size_t>(e.byte, text.size() + 1);
  size_t before = upto > 0 ? upto - 1 : 0;  // the characters read before the offending one
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(before), '\n'));
  size_t line_start = text.rfind('\n', before == 0 ? 0 : before - 1);
  size_t column = line_start == std::string::npos || before == 0 ? before + 1 : before - line_start;
  std::string what = e.what();
  size_t colon = what.find(": ", what.find("parse error"));
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  return fmt::format("line {}, column {}: {}", line, column, reason);
}

}  // namespace

json defaults() {
  json d = json::object();
  d["map"] = json{{"maptiler_key", ""}};
  d["support_url"] = "https://velorin.app/support";
  // Outside services. Routing can be pointed at a local OSRM, Valhalla or BRouter.
  json s = json::object();
  s["product_web"] = "https://velorin.app";                    // in the routers' User-Agent
  s["download_page"] = "https://velorin.app/download";         // when the update record names none
  s["update_record"] = "https://download.velorin.app/pc/latest.json";
  s["sidestore_source"] = "https://download.velorin.app/ios/source.json";
  s["webview_runtime"] = "https://developer.microsoft.com/microsoft-edge/webview2/";
  s["webkitgtk"] = "https://webkitgtk.org";                      // the window component on Linux
  s["osrm"] = "https://router.project-osrm.org";
  s["fossgis_osrm"] = "https://routing.openstreetmap.de";
  s["valhalla"] = "https://valhalla1.openstreetmap.de";
  s["brouter"] = "https://brouter.de";
  s["maptiler"] = "https://api.maptiler.com";
  s["nominatim"] = "https://nominatim.openstreetmap.org";
  s["ip_primary"] = "https://ipwho.is";
  s["ip_secondary"] = "https://ipapi.co";
  s["open_meteo"] = "https://api.open-meteo.com";
  s["image_signing"] = "https://gs.apple.com";                  // personalized developer images
  // Where developer disk images missing from the chosen folder are fetched: a repository
  // laid out as the public one the device command lines use (DeveloperDiskImages/<version>/
  // and PersonalizedImages/Xcode_iOS_DDI_Personalized/), or a template with {version} and
  // {file}; empty: never. Nothing fetched is run here: the phone checks every image.
  s["developer_image_download"] = "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main";
  // The page's map tiles: a URL template with {z}, {x} and {y}, and the credit shown
  // under the map. The window's content policy allows images from this address's host.
  s["map_tiles"] = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
  s["map_tiles_attribution"] = "© OpenStreetMap contributors";
  d["services"] = std::move(s);
  return d;
}

json merge(const json& base, const json& extra) {
  json result = base;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    auto cur = result.find(it.key());
    if (cur != result.end() && cur->is_object() && it->is_object()) {
      *cur = merge(*cur, *it);
    } else {
      result[it.key()] = *it;
    }
  }
  return result;
}

json load(const std::vector<std::filesystem::path>& files, std::vector<FileProblem>* problems) {
  json cfg = defaults();
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::string reason;
    bool with_place = false;  // the reason starts with the line and column
    auto text = read_file(file);
    if (!text) {
      reason = "the file cannot be read";
    } else if (text->rfind("\xEF\xBB\xBF", 0) == 0) {
      reason = "the file begins with a byte-order mark";
    } else {
      try {
        json parsed = parse_json_text_or_throw(*text);
        if (!parsed.is_object()) {
          reason = "the top level is not an object";
        } else {
          cfg = merge(cfg, parsed);
          continue;
        }
      } catch (const json::parse_error& e) {
        reason = describe_parse_error(*text, e);
        with_place = true;
      } catch (const std::exception& e) {
        reason = e.what();
      }
    }
    logger.warning("Ignoring unreadable config {}: {}", file.string(), reason);
    if (problems) {
      problems->push_back(
          FileProblem{file, file.filename().string() + (with_place ? " " : ": ") + reason});
    }
  }
  return cfg;
}

json load() { return load({paths::default_config(), paths::user_config()}); }

const json& CONFIG() {
  Shared& s = shared();
  if (const json* current = s.current.load(std::memory_order_acquire)) return *current;
  MutexLock lock(s.mutex);
  if (!s.current.load(std::memory_order_acquire)) rebuild(s);
  return *s.current.load(std::memory_order_acquire);
}

void set_config_for_testing(json value) {
  Shared& s = shared();
  MutexLock lock(s.mutex);
  install(s, std::move(value), std::nullopt);
}

Status status() {
  CONFIG();
  Shared& s = shared();
  MutexLock lock(s.mutex);
  return Status{paths::user_config(), s.problem, s.dismissed};
}

Status reload() {
  Shared& s = shared();
  {
    MutexLock lock(s.mutex);
    rebuild(s);
  }
  return status();
}

Status dismiss_problem() {
  CONFIG();
  Shared& s = shared();
  {
    MutexLock lock(s.mutex);
    if (s.problem) {
      s.dismissed = true;
      logger.warning("The problem with config.json was dismissed; the built-in services are used until the next start");
    }
  }
  return status();
}

std::optional<std::string> web_services_paused() {
  Shared& s = shared();
  // Nothing has read the user's file before the configuration is first built.
  if (!s.current.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lock(s.mutex);
  if (s.problem && !s.dismissed) return std::string("web services are paused while config.json cannot be read");
  return std::nullopt;
}

std::string service_url(const std::string& name) {
  const json& cfg = CONFIG();
  auto services = cfg.find("services");
  if (services == cfg.end() || !services->is_object()) return {};
  auto it = services->find(name);
  if (it == services->end() || !it->is_string()) return {};
  std::string url = it->get<std::string>();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string maptiler_key() { return string_field(field(CONFIG(), "map"), "maptiler_key"); }

}  // namespace velorin::config
