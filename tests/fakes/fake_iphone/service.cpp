/*
 * Gives service handlers their effects on the device: configuration changes and location events.
 * Both location calls build an event and send it through apply(), which waits, stamps and journals
 * it; only a set then goes on to the device's count of sets. The context owns a copy of the
 * configuration but refers to the stream, journal, counters and device, so these must outlive it.
 */
#include "fakes/fake_iphone/service.h"

#include "fakes/fake_iphone/device.h"

#include <utility>

namespace fake_iphone {

ServiceContext::ServiceContext(std::string service, DeviceConfig device, ConnectionType connection,
                               ByteStream& stream, Journal& journal, Counters& counters, Device& device_state)
    : service_(std::move(service)),
      device_(std::move(device)),
      connection_(connection),
      stream_(stream),
      journal_(journal),
      counters_(counters),
      device_state_(device_state) {}

void ServiceContext::configure(const std::function<void(DeviceConfig&)>& change) {
  device_state_.configure(change);
  // Copies the device's configuration back instead of running `change` again on the copy.
  device_ = device_state_.config();
}

bool ServiceContext::apply_location_set(double latitude, double longitude, std::string latitude_text,
                                        std::string longitude_text) {
  LocationEvent event;
  event.kind = LocationEvent::Kind::set;
  event.latitude = latitude;
  event.longitude = longitude;
  event.latitude_text = std::move(latitude_text);
  event.longitude_text = std::move(longitude_text);
  // A set cut off during the delay is not counted.
  if (!apply(std::move(event))) return false;
  return device_state_.count_set_keeps_connection();
}

bool ServiceContext::apply_location_clear() {
  LocationEvent event;
  event.kind = LocationEvent::Kind::clear;
  return apply(std::move(event));
}

bool ServiceContext::apply(LocationEvent event) {
  auto delay = device_state_.set_delay();
  if (delay.count() > 0 && !stream_.pause(delay)) return false;
  // Taken after the delay, so the journal shows when the event was applied, not when it was
  // requested.
  event.time = std::chrono::system_clock::now();
  event.udid = device_.udid;
  event.service = service_;
  event.connection = connection_;
  journal_.record(std::move(event));
  return true;
}

}  // namespace fake_iphone
