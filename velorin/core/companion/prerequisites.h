#pragma once
// Whether the programs needed to install the companion app are present on a Windows
// computer (iTunes and iCloud in their web editions, and Sideloadly), and their download
// pages. Plain functions, checked afresh at every call; any thread.
#include <memory>
#include <string>

#include "velorin/base/json.h"
#include "velorin/core/companion/system_probe.h"

namespace velorin::prerequisites {

inline constexpr const char* URL_ITUNES_64 = "https://www.apple.com/itunes/download/win64";
inline constexpr const char* URL_ITUNES_32 = "https://www.apple.com/itunes/download/win32";
inline constexpr const char* URL_ICLOUD_WEB =
    "https://updates.cdn-apple.com/2020/windows/001-39935-20200911-1A70AA56-F448-11EA-8CC0-99D41950005E/iCloudSetup.exe";
inline constexpr const char* URL_SIDELOADLY = "https://sideloadly.io/#download";

json check_itunes(const SystemProbe& probe);
json check_icloud(const SystemProbe& probe);
json check_sideloadly(const SystemProbe& probe);
json get_prerequisites_status(const SystemProbe& probe);

// Linux: usbmuxd, through which Velorin reaches the phones: installed, running, its socket
// (USBMUXD_SOCKET_ADDRESS's UNIX path, else /var/run/usbmuxd) accepting connections, and
// the one fix a user should try next ("fix", null when all is well).
json check_usbmuxd(const SystemProbe& probe);

// Opens the download page of "itunes", "itunes_32", "icloud" or "sideloadly" (any letter
// case); false, opening nothing, for any other target.
bool open_download_url(const std::string& target, UrlOpener& opener);

}  // namespace velorin::prerequisites
