#include "velorin/base/app_settings.h"

#include <mutex>

#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/paths.h"

namespace velorin::app_settings {
namespace {
std::mutex g_save_mutex;  // two saves never interleave their read-change-write
}

json DEFAULTS() { return json{{"hardware_acceleration", true}}; }

std::filesystem::path settings_file() { return paths::data_dir() / "settings.json"; }

json load(const std::filesystem::path& file) {
  json result = DEFAULTS();
  auto text = read_file(file);
  if (!text) return result;
  json parsed;
  try {
    parsed = parse_json_text_or_throw(*text);
  } catch (const std::exception&) {
    return DEFAULTS();
  }
  if (!parsed.is_object()) return DEFAULTS();
  for (auto it = result.begin(); it != result.end(); ++it) {
    auto found = parsed.find(it.key());
    if (found != parsed.end()) it.value() = *found;
  }
  return result;
}

json load() { return load(settings_file()); }

json save(const std::filesystem::path& file, const json& changes) {
  std::lock_guard lock(g_save_mutex);
  json current = load(file);
  if (changes.is_object()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      auto found = changes.find(it.key());
      if (found != changes.end()) it.value() = *found;
    }
  }
  write_file_atomically(file, to_json_text(current, {.indent = 1, .ensure_ascii = true}));
  return current;
}

json save(const json& changes) { return save(settings_file(), changes); }

}  // namespace velorin::app_settings
