#include "velorin/base/state_file.h"

#include <stdexcept>

#include "velorin/base/file_io.h"
#include "velorin/base/file_lock.h"
#include "velorin/base/json_text.h"
#include "velorin/base/paths.h"

namespace velorin::state_file {
std::optional<json> read(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return parse_json_text_or_throw(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<json> read() { return read(paths::state_file()); }

void update(const std::filesystem::path& path, const std::function<void(json&)>& change) {
  FileLock lock(path);
  const std::optional<json> stored = read(path);
  json state = stored.value_or(json::object());
  if (!state.is_object()) throw std::runtime_error("the state file does not hold a JSON object");
  change(state);
  // The file already says this: a durable write (two flushes to the disk) would only cost
  // time, as when the position saved by a command is saved again at exit.
  if (stored && state == *stored) return;
  write_file_atomically(path, to_json_text(state, {.indent = 2, .ensure_ascii = true}),
                        {.owner_only = true, .durable = true, .links_within = path.parent_path()});
}

void update(const std::function<void(json&)>& change) { update(paths::state_file(), change); }

void set_key(const std::string& key, json value) {
  update([&](json& state) { state[key] = std::move(value); });
}

}  // namespace velorin::state_file
