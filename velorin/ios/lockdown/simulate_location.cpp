/*
 * Encodes set and clear messages for the simulate-location service and sends them over one
 * connection. Encoding is static and touches no shared state, so bad coordinates throw before the
 * lock is taken or a byte is sent. send() holds mutex_ through the write and the wait, which keeps
 * messages whole and in order.
 */
#include "velorin/ios/lockdown/simulate_location.h"

#include <charconv>
#include <cmath>

namespace velorin::ios {
namespace {

constexpr uint32_t kSet = 0;
constexpr uint32_t kClear = 1;

void append_u32_be(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void append_text(std::string& out, const std::string& text) {
  append_u32_be(out, static_cast<uint32_t>(text.size()));
  out += text;
}

}  // namespace

SimulateLocationService::SimulateLocationService(DeviceHandle device, const ServiceEndpoint& service)
    : connection_(std::move(device), service, kSimulateLocationService) {}

std::string SimulateLocationService::coordinate_text(double value) {
  if (!std::isfinite(value)) throw DeviceError("a simulated location needs finite coordinates");
  // Fixed notation can be long, as the largest double has 309 digits before the point, so the
  // buffer is far bigger than real coordinates need.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) throw DeviceError("a coordinate could not be written as text");
  return std::string(buf, end);
}

// For 1.5 and -2 this gives 17 bytes: the command 0, length 3, "1.5", length 2, "-2".
std::string SimulateLocationService::encode_set(double lat, double lon) {
  std::string message;
  append_u32_be(message, kSet);
  append_text(message, coordinate_text(lat));
  append_text(message, coordinate_text(lon));
  return message;
}

std::string SimulateLocationService::encode_clear() {
  std::string message;
  append_u32_be(message, kClear);
  return message;
}

void SimulateLocationService::send(const std::string& message) {
  MutexLock lock(mutex_);
  // The protocol has no replies that could reveal a closed connection, so it is checked before
  // writing.
  if (connection_.peer_closed())
    throw DeviceError(DeviceErrorCode::device_gone, "the simulate-location service has closed its connection");
  connection_.send_all(message);
  connection_.wait_until_read(read_limit);
}

void SimulateLocationService::set(double lat, double lon) { send(encode_set(lat, lon)); }

void SimulateLocationService::clear() { send(encode_clear()); }

}  // namespace velorin::ios
