#pragma once
// A fake iPhone's usbmuxd on a fresh socket, with USBMUXD_SOCKET_ADDRESS pointing at it
// and the real device services over it, for tests of our client against the fake.
#include <gtest/gtest.h>

#include <memory>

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

  fake_iphone::FakeIphone fake;
  ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  std::shared_ptr<ios::DeviceServices> services = ios::make_device_services();
};

}  // namespace velorin::tests
