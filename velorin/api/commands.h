#pragma once
// Registers every command group in ROUTES; called once before the window opens.
namespace velorin::api {
void register_all_commands();
}
