#pragma once
// The developer disk image commands: what the chosen folder holds and whether it fits the
// active device, choosing the folder, mounting on the active device, and showing the
// Developer Mode switch on it.
namespace velorin::api {

void register_image_commands();

}  // namespace velorin::api
