#pragma once
// A fake phone's record for tests and benchmarks that plug phones of a given iOS version
// into the fake iPhone: a model of that generation (an iPhone 12 before iOS 17, an
// iPhone 15 Pro Max from it), so the version decides the route our client takes.
#include <string>

#include "fakes/fake_iphone/fake_iphone.h"

namespace velorin::tests {

inline fake_iphone::DeviceConfig phone_of_version(const std::string& udid, const std::string& version,
                                                  const std::string& name = "iPhone") {
  fake_iphone::DeviceConfig config;
  config.udid = udid;
  config.name = name;
  config.product_type = version.rfind("17", 0) == 0 ? "iPhone16,2" : "iPhone13,2";
  config.product_version = version;
  return config;
}

}  // namespace velorin::tests
