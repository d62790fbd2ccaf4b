/*
 * Every read starts from the built-in defaults and lets the stored JSON replace values key by key,
 * so callers get a complete object even when the file is absent or broken. Saving reads, overlays
 * and replaces the whole file under one lock.
 */
#include "velorin/base/app_settings.h"

#include "velorin/base/file_io.h"
#include "velorin/base/file_lock.h"
#include "velorin/base/json_text.h"
#include "velorin/base/paths.h"

namespace velorin::app_settings {
json DEFAULTS() {
  json d = json::object();
  d["hardware_acceleration"] = true;
  d["developer_image_folder"] = "";  // where the developer disk images are; empty until chosen
  return d;
}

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
  // The loop walks the defaults, not the file: a stored {"hardware_acceleration": false, "x": 1}
  // turns the first setting off, keeps the default folder and loses "x".
  for (auto it = result.begin(); it != result.end(); ++it) {
    auto found = parsed.find(it.key());
    if (found != parsed.end()) it.value() = *found;
  }
  return result;
}

json load() { return load(settings_file()); }

json save(const std::filesystem::path& file, const json& changes) {
  FileLock lock(file);  // two saves, in any processes, never interleave
  // Read only once the lock is held; a copy loaded earlier could miss another save, which the
  // write below would then undo.
  json current = load(file);
  if (changes.is_object()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      auto found = changes.find(it.key());
      if (found != changes.end()) it.value() = *found;
    }
  }
  write_file_atomically(file, to_json_text(current, {.indent = 1, .ensure_ascii = true}),
                        {.owner_only = true, .durable = true, .links_within = file.parent_path()});
  return current;
}

json save(const json& changes) { return save(settings_file(), changes); }

}  // namespace velorin::app_settings
