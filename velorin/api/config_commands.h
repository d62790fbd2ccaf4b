#pragma once
// The page's commands about the configuration file: whether the user's config.json could
// be read (the page shows a notice at start when it could not, and web services stay
// paused meanwhile), reading it again once it is fixed, and dismissing the notice to use
// the built-in services for the rest of the run.
//
//   GET  /api/config/status   -> {"problem", "file", "dismissed", "services_paused"}
//   POST /api/config/reload   -> the same, after reading the files again
//   POST /api/config/dismiss  -> the same, with the built-in services in use

namespace velorin::api {

// Registers the configuration commands in ROUTES.
void register_config_commands();

}  // namespace velorin::api
