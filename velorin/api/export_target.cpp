#include "velorin/api/export_target.h"

#include <filesystem>
#include <system_error>

#include "velorin/api/command_error.h"
#include "velorin/api/context.h"
#include "velorin/base/json_values.h"

namespace velorin::api {

std::optional<std::string> export_target(Api& api, const json& body, const std::string& suggested_name) {
  Context& backend = backend_of(api);
  if (backend.exports_take_a_path()) {
    const json& given = field(body, "path");
    if (!given.is_string() || given.get_ref<const std::string&>().empty()) {
      throw CommandError(400, "Name the file to write in \"path\", for example \"" + suggested_name + "\".");
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(given.get<std::string>(), error);
    return error ? given.get<std::string>() : absolute.string();
  }
  desktop::Window* window = backend.window();
  if (!window) return std::nullopt;
  std::optional<std::string> path = window->save_file_dialog(suggested_name, {});
  if (!path || path->empty()) return std::nullopt;
  return path;
}

}  // namespace velorin::api
