#pragma once
// The JSON forms of the engine's status, as the page, the status command and the
// command line read them: keys in their documented order, numbers as the engine rounded
// them.
#include <vector>

#include "velorin/base/json.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/movement/engine_status.h"

namespace velorin::api {

// {"active", "remaining_seconds", "remaining_formatted", "required_seconds",
//  "distance_km", "progress_percent"}.
json cooldown_json(const CooldownStatus& cooldown);

// {"lat", "lon", "heading", "speed_kmh", "mode", "is_paused", "humanize",
//  "active_device_id", "route_progress", "speed_range", "route_finished_at", "cooldown",
//  "device_readiness", "chosen_device_ids", "devices", "delivery"};
// route_progress is {"active": false} while no plan is attached; active_device_id and
// device_readiness are the first chosen phone's; delivery is {"state", "message"}: whether
// the newest position reached the chosen phones.
json status_json(const EngineStatus& status, const DevicesView& devices);
// The same with no phone known (the engine alone).
json status_json(const EngineStatus& status);

// {"state", "message", "detail"} and, while mounting, "progress_percent"; null when unknown.
json readiness_json(const std::optional<DeviceReadiness>& readiness);

// GET /api/devices and the "devices" push: {"devices", "active_device_id", "chosen_device_ids"}.
json devices_json(const DevicesView& devices);

// The status after a teleport, then "device_error" (why a chosen phone did not take it, in
// the user's words; null when all did), "device_delivered" (every chosen phone took it;
// false with none chosen), "device_delivery" ("delivered" when each phone acknowledged it,
// "sent" when a phone before iOS 17 read it off a service that answers nothing, "failed"),
// "device_error_detail" when the failure has one, and "deliveries", one entry a chosen
// phone ({"id", "name", "outcome", "reason"}).
json teleport_json(const TeleportResult& result, const std::vector<PhoneDelivery>& deliveries,
                   const DevicesView& devices);

// What happened at each phone (a delivery or a restore): its id, name, outcome and
// reason (null when there is none), in order.
template <typename PhoneOutcome>
json phone_outcomes_json(const std::vector<PhoneOutcome>& outcomes) {
  json out = json::array();
  for (const PhoneOutcome& o : outcomes) {
    json entry = json::object();
    entry["id"] = o.id;
    entry["name"] = o.name;
    entry["outcome"] = o.outcome;
    entry["reason"] = o.reason.empty() ? json(nullptr) : json(o.reason);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velorin::api
