#pragma once
// GMock doubles of the device-services interface, for tests of the code above it.
#include <gmock/gmock.h>

#include "velorin/ios/device_services.h"

namespace velorin::tests {

class MockLocationSimulation : public ios::LocationSimulation {
 public:
  MOCK_METHOD(void, set, (double lat, double lon), (override));
  MOCK_METHOD(void, clear, (), (override));
};

class MockLockdownSession : public ios::LockdownSession {
 public:
  MOCK_METHOD(std::optional<std::string>, get_value, (const std::string& key), (override));
  MOCK_METHOD(std::optional<bool>, developer_mode_status, (), (override));
  MOCK_METHOD(std::unique_ptr<ios::LocationSimulation>, start_simulate_location, (), (override));
  MOCK_METHOD(std::vector<std::string>, copy_provisioning_profiles, (), (override));
};

class MockDeviceServices : public ios::DeviceServices {
 public:
  MOCK_METHOD(std::vector<ios::MuxDevice>, list_devices, (), (override));
  MOCK_METHOD(std::unique_ptr<ios::LockdownSession>, open_lockdown,
              (const std::string& udid, const std::optional<std::string>& connection_type), (override));
  MOCK_METHOD(std::optional<std::string>, read_pair_record, (const std::string& udid), (override));
  MOCK_METHOD(std::shared_ptr<ios::RsdTunnel>, open_rsd_tunnel, (const std::string& udid), (override));
  MOCK_METHOD(std::shared_ptr<ios::DvtService>, open_dvt, (const std::shared_ptr<ios::RsdTunnel>& tunnel),
              (override));
  MOCK_METHOD(std::shared_ptr<ios::LocationSimulation>, open_location_channel,
              (const std::shared_ptr<ios::DvtService>& dvt), (override));
};

}  // namespace velorin::tests
