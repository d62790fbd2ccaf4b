#pragma once
// Every command the page can call, registered in ROUTES in one place. Called once at
// start-up, before the window opens (and by tools that run commands without a window).
namespace velorin::api {

void register_all_commands();

}  // namespace velorin::api
