/*
 * Registers the CoreDeviceProxy lockdown service with the fake and runs State::serve for each
 * connection to it. serve parses the device's settings, gathers its identity, wraps the connection
 * in a ServiceStream and hands everything to the CoreDeviceProxy kept for that UDID. Locations
 * that arrive through the tunnel come back through ContextDevice to the service context. The
 * proxies live in a State shared by Ios17Support and the registered handler.
 */
#include "fakes/fake_iphone/ios17/ios17_support.h"

#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>

#include "fakes/fake_iphone/ios17/rsd.h"

namespace fake_iphone::ios17 {

namespace {

// The tunnel's stream over the service connection the fake hands over. The fake's
// stream takes one reader and one writer thread at once.
class ServiceStream : public ios17::ByteStream {
 public:
  explicit ServiceStream(fake_iphone::ByteStream& stream) : stream_(stream) {}

  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    // No value means the one-second wait ran out, so the loop asks again; a caller sees 0 only for
    // an ended connection or an empty buffer.
    for (;;) {
      auto got = stream_.read_some(buffer.data(), buffer.size(), std::chrono::seconds(1));
      if (got) return *got;  // 0: the connection ended
    }
  }
  bool write_all(std::span<const std::uint8_t> data) override { return stream_.write_all(data.data(), data.size()); }
  void close() override { stream_.close(); }

 private:
  fake_iphone::ByteStream& stream_;
};

// to_chars writes the fewest digits that read back as the same double, without a terminator, so
// the string is cut at result.ptr: 37.5 gives "37.5". The longest such text is 24 characters,
// which fits the 32.
std::string shortest_text(double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Sets and clears from the location channel, applied as the device applies every
// location, and journaled as the developer tools service's.
class ContextDevice : public TunnelDevice {
 public:
  explicit ContextDevice(ServiceContext& tunnel) : context_(tunnel.with_service(dvt_service_name)) {}
  bool apply_location_set(double latitude, double longitude) override {
    return context_.apply_location_set(latitude, longitude, shortest_text(latitude), shortest_text(longitude));
  }
  bool apply_location_clear() override { return context_.apply_location_clear(); }

 private:
  ServiceContext context_;
};

}  // namespace

TunnelSettings tunnel_settings_from_json(const nlohmann::json& service_settings) {
  TunnelSettings settings;
  // The key is looked for first because operator[] on a const json must not be given a missing
  // key.
  if (!service_settings.is_object() || !service_settings.contains(tunnel_settings_key)) return settings;
  const auto& values = service_settings[tunnel_settings_key];
  if (!values.is_object()) throw std::invalid_argument(std::string(tunnel_settings_key) + " must be an object");
  for (const auto& [key, value] : values.items()) {
    if (key == "developer_image_mounted" || key == "refuse_location_channel") {
      if (!value.is_boolean()) throw std::invalid_argument(key + " must be true or false");
      (key == "developer_image_mounted" ? settings.developer_image_mounted : settings.refuse_location_channel) =
          value.get<bool>();
    } else if (key == "dvt_max_fragment_body") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
        throw std::invalid_argument(key + " must be a whole number of bytes");
      settings.dvt_max_fragment_body = value.get<std::size_t>();
    } else {
      throw std::invalid_argument("unknown " + std::string(tunnel_settings_key) + " setting " + key);
    }
  }
  return settings;
}

struct Ios17Support::State {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<CoreDeviceProxy>> devices;

  CoreDeviceProxy& device(const std::string& udid) {
    std::lock_guard lock(mutex);
    // A new UDID starts as a null pointer, filled in under the lock. Entries are not erased and
    // each proxy is on the heap, so the returned reference stays good after the lock is released
    // and while other devices are added.
    auto& proxy = devices[udid];
    if (!proxy) proxy = std::make_unique<CoreDeviceProxy>();
    return *proxy;
  }

  void serve(ServiceContext& context) {
    const DeviceConfig& config = context.device();
    TunnelSettings settings;
    try {
      settings = tunnel_settings_from_json(config.service_settings);
    } catch (const std::invalid_argument& error) {
      device(config.udid).note_bad_settings(error.what());
      return;  // the fake closes the connection
    }
    // Discovery lists the developer services only while the developer disk image is mounted.
    settings.developer_image_mounted = settings.developer_image_mounted && config.developer_image_mounted.value_or(false);
    RsdDeviceInfo info;
    info.udid = config.udid;
    info.product_type = config.product_type;
    info.product_version = config.product_version;
    info.build_version = build_version_of(config);
    ContextDevice device(context);
    // The local device hides the method of that name, hence this->. info, device and the context
    // belong to this call, so the proxy must not use them once serve returns.
    this->device(config.udid).serve(std::make_shared<ServiceStream>(context.stream()), info, device, settings);
  }
};

Ios17Support::Ios17Support(FakeIphone& fake, Ios17SupportOptions options) : state_(std::make_shared<State>()) {
  ServiceDefinition definition;
  definition.name = core_device_proxy_service;
  definition.tls = ServiceTls::full;
  // The version numbers are copied because options is gone when the fake asks.
  definition.available = [major = options.minimum_major_version, minor = options.minimum_minor_version](
                              const DeviceConfig& config) { return ios_version_at_least(config, major, minor); };
  // Holding the shared pointer, not this, keeps the proxies alive for the handler after the
  // Ios17Support object is destroyed.
  definition.handler = [state = state_](ServiceContext& context) { state->serve(context); };
  fake.register_service(std::move(definition));
}

CoreDeviceProxy& Ios17Support::device(const std::string& udid) { return state_->device(udid); }

}  // namespace fake_iphone::ios17
