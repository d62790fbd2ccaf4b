#pragma once
// The JSON forms of the engine's status, as the page, the status command and the
// command line read them: keys in their documented order, numbers as the engine rounded
// them.
#include "velorin/base/json.h"
#include "velorin/core/movement/engine_status.h"

namespace velorin::api {

// {"active", "remaining_seconds", "remaining_formatted", "required_seconds",
//  "distance_km", "progress_percent"}.
json cooldown_json(const CooldownStatus& cooldown);

// {"lat", "lon", "heading", "speed_kmh", "mode", "is_paused", "humanize",
//  "active_device_id", "route_progress", "speed_range", "route_finished_at", "cooldown",
//  "device_readiness"};
// route_progress is {"active": false} while no plan is attached.
json status_json(const EngineStatus& status);

// {"state", "message"} and, while mounting, "progress_percent"; null when unknown.
json readiness_json(const std::optional<DeviceReadiness>& readiness);

// The status after a teleport with "device_error" (why the device did not take it; null
// when it did) and "device_delivered" last.
json teleport_json(const TeleportResult& result);

}  // namespace velorin::api
