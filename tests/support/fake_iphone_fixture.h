#pragma once
// A fake iPhone's usbmuxd on a fresh socket, with USBMUXD_SOCKET_ADDRESS pointing at it
// and the real device services over it, for tests of our client against the fake. Its
// devices start with the developer disk image mounted (tests of mounting turn it off).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_iphone/fake_iphone.h"
#include "support/scoped_env.h"
#include "velorin/ios/device_services.h"

namespace velorin::tests {

class FakeIphoneTest : public ::testing::Test {
 protected:
  fake_iphone::DeviceConfig phone(const std::string& udid, const std::string& name = "iPhone",
                                  const std::string& product_type = "iPhone14,5",
                                  const std::string& version = "16.7.2") {
    fake_iphone::DeviceConfig config;
    config.udid = udid;
    config.name = name;
    config.product_type = product_type;
    config.product_version = version;
    return config;
  }

  // Waits until the journal holds at least n events of the device.
  bool wait_for_events_of(const std::string& udid, size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return fake.journal().wait_until(
        [&](const std::vector<fake_iphone::LocationEvent>& all) {
          return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
                   return e.udid == udid;
                 })) >= n;
        },
        limit);
  }

  fake_iphone::FakeIphone fake{{.developer_image_mounted = true}};
  ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  std::shared_ptr<ios::DeviceServices> services = ios::make_device_services();
};

}  // namespace velorin::tests
