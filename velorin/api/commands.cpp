#include "velorin/api/commands.h"

#include "velorin/api/bridge.h"

namespace velorin::api {

void register_all_commands() {
  // Each command group adds its register function here.
}

}  // namespace velorin::api
