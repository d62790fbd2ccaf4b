#include "velorin/api/status_json.h"

namespace velorin::api {
namespace {

template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json progress_json(const std::optional<RouteProgress>& progress) {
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
  for (auto it = progress->extra.begin(); it != progress->extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace

json readiness_json(const std::optional<DeviceReadiness>& readiness) {
  if (!readiness) return nullptr;
  json out = json::object();
  out["state"] = readiness->state;
  out["message"] = readiness->message;
  if (readiness->progress) {
    const auto [sent, total] = *readiness->progress;
    out["progress_percent"] = total ? static_cast<int>(sent * 100 / total) : 0;
  }
  return out;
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

json status_json(const EngineStatus& status) {
  json out = json::object();
  out["lat"] = status.lat;
  out["lon"] = status.lon;
  out["heading"] = status.heading;
  out["speed_kmh"] = status.speed_kmh;
  out["mode"] = mode_name(status.mode);
  out["is_paused"] = status.is_paused;
  out["humanize"] = status.humanize;
  out["active_device_id"] = or_null(status.active_device_id);
  out["route_progress"] = progress_json(status.route_progress);
  out["speed_range"] =
      status.speed_range ? json::array({status.speed_range->first, status.speed_range->second}) : json(nullptr);
  out["route_finished_at"] = or_null(status.route_finished_at);
  out["cooldown"] = cooldown_json(status.cooldown);
  out["device_readiness"] = readiness_json(status.device_readiness);
  return out;
}

json teleport_json(const TeleportResult& result) {
  json out = status_json(result.status);
  out["device_error"] = result.device_delivered ? json(nullptr) : json(result.device_error);
  out["device_delivered"] = result.device_delivered;
  // "delivered" when the phone acknowledged the position, "sent" when it read it off a
  // connection that answers nothing (before iOS 17), "failed" when it did not reach it.
  out["device_delivery"] = !result.device_delivered ? "failed" : result.device_acknowledged ? "delivered" : "sent";
  if (!result.device_delivered && !result.device_error_detail.empty())
    out["device_error_detail"] = result.device_error_detail;
  return out;
}

}  // namespace velorin::api
