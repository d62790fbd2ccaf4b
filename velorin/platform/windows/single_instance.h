#pragma once
// One instance per Windows session: a named mutex marks the running instance; a second
// start brings that instance's window forward and ends. And the process's taskbar
// identity. Main thread.
#include <string>

namespace velorin::platform::windows {

// The mutex's name: "Local\" scopes it to the Windows session.
inline constexpr const char* SINGLE_INSTANCE_MUTEX = "Local\\VelorinPC.SingleInstance";
// The taskbar identity (application user model id).
inline constexpr const char* APP_USER_MODEL_ID = "Velorin.PC";

// Creates the named mutex (not owned). True when no other instance holds the name; the
// handle is then kept for the life of the process (the system lets it go at exit). False
// when another instance exists: its top-level window titled exactly `window_title`, if
// there is one, has been restored and brought to the foreground.
bool acquire_single_instance(const std::string& mutex_name, const std::string& window_title);

// Brings the top-level window titled exactly `title` forward (restored, foreground);
// false when there is none.
bool bring_window_forward(const std::string& title);

// Sets the process's explicit application user model id; false when it cannot be set.
bool set_app_identity(const std::string& app_id);

}  // namespace velorin::platform::windows
