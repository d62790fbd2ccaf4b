/*
 * Fills the command table one group after another. Because route() assigns, a later group using
 * the same method and path would replace the earlier handler, so the order matters only for
 * duplicates.
 */
#include "velorin/api/commands.h"

#include "velorin/api/config_commands.h"
#include "velorin/api/cooldown_commands.h"
#include "velorin/api/device_commands.h"
#include "velorin/api/image_commands.h"
#include "velorin/api/movement_commands.h"
#include "velorin/api/place_commands.h"
#include "velorin/api/plan_commands.h"
#include "velorin/api/track_commands.h"

namespace velorin::api {

void register_all_commands() {
  register_movement_commands();
  register_place_commands();
  register_plan_commands();
  register_device_commands();
  register_config_commands();
  register_cooldown_commands();
  register_image_commands();
  register_track_commands();
}

}  // namespace velorin::api
