#pragma once

namespace velorin {

// The program's version: the first log line, the routers' User-Agent and the version command.
inline constexpr const char* VERSION = "2.0.0";

}  // namespace velorin
