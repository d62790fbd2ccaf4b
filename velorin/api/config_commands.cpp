/*
 * Answers the configuration commands with one reply shape: each handler ignores its body, calls
 * into config and passes the resulting status through status_reply().
 */
#include "velorin/api/config_commands.h"

#include "velorin/api/bridge.h"
#include "velorin/base/config.h"

namespace velorin::api {
namespace {

json status_reply(const config::Status& status) {
  json reply = json::object();
  // Null stands for no problem, so the key is present in every reply and the page can test its
  // value.
  reply["problem"] = status.problem ? json(*status.problem) : json(nullptr);
  reply["file"] = status.file.string();
  reply["dismissed"] = status.dismissed;
  reply["services_paused"] = status.services_paused();
  return reply;
}

json config_status(Api&, const json&) { return status_reply(config::status()); }

json config_reload(Api&, const json&) { return status_reply(config::reload()); }

json config_dismiss(Api&, const json&) { return status_reply(config::dismiss_problem()); }

}  // namespace

void register_config_commands() {
  route("GET", "/api/config/status", config_status);
  route("POST", "/api/config/reload", config_reload);
  route("POST", "/api/config/dismiss", config_dismiss);
}

}  // namespace velorin::api
