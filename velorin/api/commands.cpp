#include "velorin/api/commands.h"

#include "velorin/api/movement_commands.h"

namespace velorin::api {

void register_all_commands() {
  register_movement_commands();
}

}  // namespace velorin::api
