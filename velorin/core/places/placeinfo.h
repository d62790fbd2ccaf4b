#pragma once
// Place information for a point: current weather, time zone and local time (Open-Meteo),
// country and town (Nominatim reverse geocoding, paced by the geocoder's throttle), and
// whether the place's UTC offset differs from the computer's. Answers are kept for 10
// minutes per cell of 0.01 degrees.
//
// Blocking, for at most geocoder::DEADLINE: the two look-ups run at once, within that one
// deadline. Any thread may call it, several at once.
#include <chrono>
#include <string>

#include "velorin/base/clock.h"
#include "velorin/base/json.h"

namespace velorin::placeinfo {

inline constexpr double CACHE_SECONDS = 600.0;
inline constexpr std::size_t CACHE_LIMIT = 200;  // emptied whole when it holds more

// The short English text of a WMO weather code; empty for a code not in the table.
std::string WEATHER(int code);

// The place record: "lat", "lon", the weather members ("timezone", "utc_offset_s",
// "temp_c", "wind_kmh", "weather", "is_day") when the weather request succeeded, the
// reverse members ("country", "country_code", "place") when the reverse geocoding
// succeeded, "errors" (one "weather: ..." / "country: ..." entry per failed request),
// "pc_utc_offset_s", and with the weather also "local_time" ("HH:MM") and
// "offset_differs". Never fails.
json place_info(double lat, double lon);

// The computer's current offset from UTC in seconds, east positive, daylight saving
// time included when in force, at the given wall time (seconds since the epoch).
long pc_utc_offset_s(double wall_time);

// For tests: the clock of the cache and of "now" (nullptr restores the system clock),
// the number of cached cells, and emptying the cache.
void set_clock_for_testing(const Clock* clock);
std::size_t cache_size_for_testing();
void clear_cache_for_testing();

}  // namespace velorin::placeinfo
