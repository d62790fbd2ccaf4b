#pragma once
// Drives one phone's feed the way the device manager does, for transport tests against the
// fake iPhone: each send offers the next numbered position and waits until the feed has
// tried it; a restore waits for the clear.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "velorin/core/devices/phone_feed.h"

namespace velorin::tests {

class FeedDriver {
 public:
  explicit FeedDriver(std::shared_ptr<ios::DeviceServices> services, std::shared_ptr<DeveloperImages> images = nullptr)
      : services_(std::move(services)), images_(std::move(images)) {}

  // The phone that receives the positions from now on (a feed of its own).
  void select(const std::string& udid) {
    PhoneFeed::Services services;
    services.devices = services_;
    services.images = images_;
    feed_ = std::make_unique<PhoneFeed>(udid, services, PhoneFeed::Timing{0.05, 0.5});
  }

  // True when the phone got the position (delivered, or sent to a phone that answers
  // nothing); the feed is told that the phone may have changed, as a listing would.
  bool send(double lat, double lon) {
    feed().offer({lat, lon}, ++seq_);
    feed().poke();
    if (!feed().wait_until_settled(seq_, 60.0)) throw std::runtime_error("the feed did not try the position");
    const auto delivery = feed().status().last_delivery;
    return delivery && delivery->outcome != Delivery::Outcome::failed;
  }
  std::optional<Delivery> last_delivery() const { return feed_->status().last_delivery; }

  ClearOutcome restore() {
    auto outcome = feed().clear();
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("the clear did not end");
    return outcome.get();
  }

  PhoneFeed& feed() {
    if (!feed_) throw std::logic_error("no phone selected");
    return *feed_;
  }

 private:
  std::shared_ptr<ios::DeviceServices> services_;
  std::shared_ptr<DeveloperImages> images_;
  std::unique_ptr<PhoneFeed> feed_;
  std::uint64_t seq_ = 0;
};

}  // namespace velorin::tests
