#pragma once
// POST /api/cooldown/estimate: the wait a jump to {lat, lon} would start, by the cooldown
// table the engine uses, measured from where the last jump landed, so the page can ask
// before a jump that starts a long cooldown. Changes nothing.
//
// Reply: {"required_seconds": whole seconds (0 before the first jump, which only sets the
// reference point), "distance_km": the jump's length rounded to 2 decimals, "from": the
// last jump's landing point as {"lat", "lon"}, or null}.
namespace velorin::api {

void register_cooldown_commands();

}  // namespace velorin::api
