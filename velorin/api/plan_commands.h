#pragma once
// The commands that preview and start movement plans: road routes, circles and random
// walks. Routing runs on the calling bridge thread; the plan is posted to the engine.
// The bodies are read by api/requests/plan_requests.
namespace velorin::api {

void register_plan_commands();

}  // namespace velorin::api
