/*
 * Serves a location-override session on one stream: serve() reads a command number, then for a set
 * the latitude and longitude as length-prefixed text, and hands the result to the ServiceContext.
 * The session has no state of its own and lasts until a read fails, a command is unknown or the
 * context returns false. The definition at the end ties this handler to the device configurations
 * that offer the service.
 */
#include "fakes/fake_iphone/services/builtin_services.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace fake_iphone {

namespace {

constexpr uint32_t kSetLocation = 0;
constexpr uint32_t kClearLocation = 1;
constexpr uint32_t kMaxCoordinateText = 256;

// Big-endian: bytes 00 00 01 00 give 256. A failed read leaves *value alone.
bool read_u32(ByteStream& stream, uint32_t* value) {
  unsigned char bytes[4];
  if (!stream.read_exact(bytes, sizeof bytes)) return false;
  *value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return true;
}

bool read_text(ByteStream& stream, std::string* text) {
  uint32_t length = 0;
  // The limit is checked before the string is sized, so a length of 300 ends the session without
  // allocating or reading the text.
  if (!read_u32(stream, &length) || length > kMaxCoordinateText) return false;
  text->assign(length, '\0');
  return length == 0 || stream.read_exact(text->data(), length);
}

// As the device reads a coordinate: the leading number, 0 when there is none.
double coordinate_of(const std::string& text) {
  double value = 0;
  const char* begin = text.data();
  while (begin != text.data() + text.size() && (*begin == ' ' || *begin == '+')) ++begin;
  // from_chars takes a minus sign but neither blanks nor a plus, hence the skipping above. It
  // leaves value at 0 when it fails, and stops at the first foreign character: " +52.5N" gives
  // 52.5.
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

void serve(ServiceContext& context) {
  ByteStream& stream = context.stream();
  for (;;) {
    uint32_t command = 0;
    if (!read_u32(stream, &command)) return;
    if (command == kSetLocation) {
      std::string latitude;
      std::string longitude;
      if (!read_text(stream, &latitude) || !read_text(stream, &longitude)) return;
      // Both numbers are parsed before the strings are moved into the context below.
      double lat = coordinate_of(latitude);
      double lon = coordinate_of(longitude);
      if (!context.apply_location_set(lat, lon, std::move(latitude), std::move(longitude))) return;
    } else if (command == kClearLocation) {
      if (!context.apply_location_clear()) return;
    } else {
      return;  // not this service's protocol: the device hangs up
    }
  }
}

}  // namespace

ServiceDefinition simulate_location_service() {
  ServiceDefinition definition;
  definition.name = "com.apple.dt.simulatelocation";
  definition.tls = ServiceTls::none;
  definition.available = [](const DeviceConfig& config) {
    // developer_mode rules the service out only when it equals false, while an unset
    // developer_image_mounted counts as not mounted.
    return ios_major_version(config) < 17 && config.developer_mode != false &&
           config.developer_image_mounted.value_or(false);
  };
  definition.handler = &serve;
  return definition;
}

}  // namespace fake_iphone
