#pragma once
// Where an export writes.
#include <optional>
#include <string>

#include "velorin/api/bridge.h"
#include "velorin/base/json.h"

namespace velorin::api {

// On the command line, the request's `path` (relative to the working folder, made
// absolute), and a 400 when it names none; in the window, the file the user picks in the
// save dialog, whatever the request says. nullopt: the dialog was cancelled, or there is
// no window to ask in.
std::optional<std::string> export_target(Api& api, const json& body, const std::string& suggested_name);

}  // namespace velorin::api
