#include "velorin/base/config.h"

#include <mutex>

#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/json_values.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"

namespace velorin::config {
namespace {

const log::Logger logger("velorin.config");

json* g_config = nullptr;
std::once_flag g_once;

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
  // The page's map tiles: a URL template with {z}, {x} and {y}, and the credit shown
  // under the map. The page's content policy lists the default tile host; another host
  // needs its entry there too.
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

json load(const std::vector<std::filesystem::path>& files) {
  json cfg = defaults();
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    try {
      auto text = read_file(file);
      if (!text) throw std::runtime_error("cannot read the file");
      if (text->rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("the file begins with a byte-order mark");
      json parsed = parse_json_text_or_throw(*text);
      if (!parsed.is_object()) throw std::runtime_error("the top level is not an object");
      cfg = merge(cfg, parsed);
    } catch (const std::exception& e) {
      logger.warning("Ignoring unreadable config {}: {}", file.string(), e.what());
    }
  }
  return cfg;
}

json load() { return load({paths::default_config(), paths::user_config()}); }

const json& CONFIG() {
  std::call_once(g_once, [] {
    if (!g_config) g_config = new json(load());
  });
  return *g_config;
}

void set_config_for_testing(json value) {
  std::call_once(g_once, [] {});
  if (!g_config) g_config = new json();
  *g_config = std::move(value);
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
