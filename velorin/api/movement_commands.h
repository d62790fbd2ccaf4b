#pragma once
// The commands that steer the simulated position directly: status, teleport, restore,
// skip pause, pause, stop, joystick and speed settings.
namespace velorin::api {
void register_movement_commands();
}
