#include "velorin/platform/windows/single_instance.h"

#include <windows.h>
#include <shobjidl.h>

#include "velorin/base/logging.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

const log::Logger logger("velorin");

}  // namespace

bool bring_window_forward(const std::string& title) {
  HWND window = ::FindWindowW(nullptr, to_wide(title).c_str());
  if (!window) return false;
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

bool acquire_single_instance(const std::string& mutex_name, const std::string& window_title) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, to_wide(mutex_name).c_str());
  DWORD error = ::GetLastError();
  if (mutex && error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    if (!bring_window_forward(window_title)) logger.info("Another instance runs, but its window was not found");
    return false;
  }
  if (!mutex) {
    // A name taken by another kind of object, or no right to it: run without the check
    // rather than not at all.
    logger.warning("Running without the single-instance check: {}", error_text(error));
    return true;
  }
  // Kept open until the process ends: the system releases it then.
  return true;
}

bool set_app_identity(const std::string& app_id) {
  return SUCCEEDED(::SetCurrentProcessExplicitAppUserModelID(to_wide(app_id).c_str()));
}

}  // namespace velorin::platform::windows
