/*
 * Scripts the device layer call by call: the services mock yields a lockdown session, which yields
 * a location channel. Each step hands over a unique_ptr, so the code under test owns the mock it
 * gets, and that mock's expectations are checked when it is destroyed.
 */
#pragma once
// GMock doubles of the device-services interface, for tests of the code above it.
#include <gmock/gmock.h>

#include "velorin/ios/device_services.h"

namespace velorin::tests {

class MockLocationChannel : public ios::LocationChannel {
 public:
  MOCK_METHOD(void, set, (double lat, double lon), (override));
  MOCK_METHOD(void, clear, (), (override));
};

// Without an action set, gmock answers nullopt, a null channel or an empty list here.
class MockLockdownSession : public ios::LockdownSession {
 public:
  MOCK_METHOD(std::optional<std::string>, get_value, (const std::string& key), (override));
  MOCK_METHOD(std::optional<bool>, developer_mode_status, (), (override));
  MOCK_METHOD(std::unique_ptr<ios::LocationChannel>, start_simulate_location, (), (override));
  MOCK_METHOD(std::unique_ptr<ios::LocationChannel>, open_developer_tools_location, (), (override));
  MOCK_METHOD(std::vector<std::string>, copy_provisioning_profiles, (), (override));
};

class MockDeviceServices : public ios::DeviceServices {
 public:
  MOCK_METHOD(std::vector<ios::MuxDevice>, list_devices, (), (override));
  MOCK_METHOD(std::unique_ptr<ios::LockdownSession>, open_lockdown,
              (const std::string& udid, const std::optional<std::string>& connection_type), (override));
  MOCK_METHOD(std::optional<std::string>, read_pair_record, (const std::string& udid), (override));
};

}  // namespace velorin::tests
