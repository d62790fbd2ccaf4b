/*
 * Builds the JSON records that describe the engine and the phones. The full status record is put
 * together from the smaller builders here, and the teleport reply starts from that record and adds
 * what happened at each phone. The functions only read their arguments and share no state, so they
 * can be called in any order. In the status record an absent optional value is written as null, so
 * its key is still there.
 */
#include "velorin/api/status_json.h"

namespace velorin::api {
namespace {

// Both branches are wrapped in json because a conditional needs one common type, which a T and a
// nullptr may not have.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json progress_json(const std::optional<RouteProgress>& progress) {
  // Without a plan "active" is the only key, so a reader must test it before using the others.
  if (!progress) return json{{"active", false}};
  json out = json::object();
  out["active"] = true;
  out["kind"] = progress->kind;
  out["stop_index"] = or_null(progress->stop_index);
  out["stops_total"] = progress->stops_total;
  out["next_stop_m"] = progress->next_stop_m;
  out["next_stop_eta_s"] = progress->next_stop_eta_s;
  out["remaining_m"] = or_null(progress->remaining_m);
  out["eta_s"] = or_null(progress->eta_s);
  out["pause_left_s"] = progress->pause_left_s;
  out["fetching"] = progress->fetching;
  out["engine"] = progress->engine;
  // The plan's own keys go in last and at the same level, so one named like a key above, such as
  // "kind", would replace it.
  for (auto it = progress->extra.begin(); it != progress->extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace

json readiness_json(const std::optional<DeviceReadiness>& readiness) {
  if (!readiness) return nullptr;
  return device_readiness_json(*readiness);
}

json cooldown_json(const CooldownStatus& cooldown) {
  json out = json::object();
  out["active"] = cooldown.active;
  out["remaining_seconds"] = cooldown.remaining_seconds;
  out["remaining_formatted"] = cooldown.remaining_formatted;
  out["required_seconds"] = cooldown.required_seconds;
  out["distance_km"] = cooldown.distance_km;
  out["progress_percent"] = cooldown.progress_percent;
  return out;
}

json status_json(const EngineStatus& status, const DevicesView& devices) {
  json out = json::object();
  out["lat"] = status.lat;
  out["lon"] = status.lon;
  out["heading"] = status.heading;
  out["speed_kmh"] = status.speed_kmh;
  out["mode"] = mode_name(status.mode);
  out["is_paused"] = status.is_paused;
  out["humanize"] = status.humanize;
  out["active_device_id"] = or_null(devices.active_device_id);
  out["route_progress"] = progress_json(status.route_progress);
  out["speed_range"] =
      status.speed_range ? json::array({status.speed_range->first, status.speed_range->second}) : json(nullptr);
  out["route_finished_at"] = or_null(status.route_finished_at);
  out["cooldown"] = cooldown_json(status.cooldown);
  out["device_readiness"] = readiness_json(devices.active_readiness);
  out["chosen_device_ids"] = devices.chosen;
  out["devices"] = devices.devices;
  // An empty message becomes null, so a reader has one test for nothing to say.
  out["delivery"] = json{{"state", devices.delivery.state},
                         {"message", devices.delivery.message.empty() ? json(nullptr) : json(devices.delivery.message)}};
  out["multiplexer_error"] = or_null(devices.multiplexer_error);
  return out;
}

json status_json(const EngineStatus& status) { return status_json(status, DevicesView{}); }

json devices_json(const DevicesView& devices) {
  json out = json::object();
  out["devices"] = devices.devices;
  out["active_device_id"] = or_null(devices.active_device_id);
  out["chosen_device_ids"] = devices.chosen;
  out["multiplexer_error"] = or_null(devices.multiplexer_error);
  return out;
}

namespace {

// Why a position reached no phone when none is chosen.
std::string no_phone_reason(const DevicesView& devices) {
  // The cases run in order of setup: no phone, none chosen, then chosen but away. The last
  // sentence is a fallthrough and fits only because the caller asks when there were no deliveries.
  if (devices.devices.empty()) return "No iPhone is connected. Connect it with a USB cable, unlock it and tap Trust.";
  if (devices.chosen.empty())
    return "No iPhone is chosen to receive the location. Choose \u201cSend locations here\u201d on a phone.";
  return "Your iPhone is disconnected. Plug it back in to follow the simulated location.";
}

}  // namespace

json teleport_json(const TeleportResult& result, const std::vector<PhoneDelivery>& deliveries,
                   const DevicesView& devices) {
  json out = status_json(result.status, devices);
  // Starts as false for an empty list; the loop would not run, and a plain true would report
  // success with no phone.
  bool all_reached = !deliveries.empty();
  bool all_acknowledged = true;
  const PhoneDelivery* failed = nullptr;
  for (const PhoneDelivery& d : deliveries) {
    const bool reached = d.outcome == "delivered" || d.outcome == "sent";
    // Only the first failure is kept for "device_error"; the others still show in "deliveries".
    if (!reached && !failed) failed = &d;
    all_reached = all_reached && reached;
    all_acknowledged = all_acknowledged && d.outcome == "delivered";
  }
  std::string error;
  if (deliveries.empty()) error = no_phone_reason(devices);
  else if (failed) error = deliveries.size() > 1 ? failed->name + ": " + failed->reason : failed->reason;
  out["device_error"] = all_reached ? json(nullptr) : json(error);
  out["device_delivered"] = all_reached;
  // all_reached is tested first because all_acknowledged stays true for an empty list. Outcomes
  // "delivered" and "sent" together give "sent"; any other outcome among them gives "failed".
  out["device_delivery"] = !all_reached ? "failed" : all_acknowledged ? "delivered" : "sent";
  if (failed && !failed->detail.empty()) out["device_error_detail"] = failed->detail;
  out["deliveries"] = phone_outcomes_json(deliveries);
  return out;
}

}  // namespace velorin::api
