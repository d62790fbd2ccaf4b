// Debian's usbmuxd (1.1.1) as the judge of our multiplexer client: the daemon runs
// here in the foreground with no phone attached, on its own socket /var/run/usbmuxd,
// and our client must read each of its answers as the daemon gives them: ReadBUID,
// ListDevices (empty), Listen, ReadPairRecord of an unknown phone, SavePairRecord then
// DeletePairRecord, and Connect to a phone that is not there. The daemon then judges
// our fake multiplexer too: the same requests, raw, get the same kind of answer from
// both. The daemon needs root and its socket path free; without either the test is
// skipped and says why.
//
// One test, so that two runs never contend for the daemon's one socket.

#include "conformance/third_party_clients.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/plist.h"
#include "support/child_process.h"

#include "velorin/ios/client/own/mux_stream.h"
#include "velorin/ios/client/own/usbmux_requests.h"
#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/device_error.h"
#include "velorin/ios/mux_device_services.h"
#include "velorin/ios/usbmux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velorin::ios::DeviceError;
using velorin::ios::DeviceErrorCode;
using velorin::tests::BackgroundProcess;

const char kSocket[] = "/var/run/usbmuxd";
const std::filesystem::path kRecords = "/var/lib/lockdown";
const std::string kUnknownUdid = "00008110-000A1B2C3D4E5F99";
const std::string kSavedUdid = "00008110-000A1B2C3D4E5F98";

bool something_listens(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listening;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The string at a key of a property list file, or empty.
std::string plist_file_string(const std::filesystem::path& path, const char* key) {
  std::string bytes = read_file(path);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::string value;
  if (plist_t node = root ? plist_dict_get_item(root, key) : nullptr) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text) value = text;
    free(text);
  }
  plist_free(root);
  return value;
}

velorin::ios::PlistNode record_id(const std::string& udid) {
  velorin::ios::PlistNode fields(plist_new_dict());
  plist_dict_set_item(fields.get(), "PairRecordID", plist_new_string(udid.c_str()));
  return fields;
}

const char kRecordXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>HostID</key><string>5C2D7B6A-0D11-4C4B-9E0A-3A1B2C3D4E5F</string>"
                          "<key>SystemBUID</key><string>judge</string></dict></plist>\n";

velorin::ios::PlistNode saved_record(const std::string& udid, const std::string& data) {
  velorin::ios::PlistNode fields = record_id(udid);
  plist_dict_set_item(fields.get(), "PairRecordData", plist_new_data(data.data(), data.size()));
  return fields;
}

// An answer as far as both multiplexers must agree: "Result N", or the reply's keys with
// the type of each (and an array's length); values such as the BUID differ.
std::string shape_of(plist_t reply) {
  if (auto result = velorin::ios::usbmux_result(reply)) return "Result " + std::to_string(*result);
  std::string shape;
  fake_iphone::for_each_member(reply, [&](const std::string& key, plist_t value) {
    shape += (shape.empty() ? "" : " ") + key + ":" + std::to_string(plist_get_node_type(value));
    if (plist_get_node_type(value) == PLIST_ARRAY) shape += "[" + std::to_string(plist_array_get_size(value)) + "]";
  });
  return shape;
}

// The raw requests both multiplexers answer, with no phone attached, each on a
// connection of its own, in this order.
std::vector<std::string> answers_to_raw_requests() {
  std::vector<std::string> answers;
  auto ask = [&](const char* type, velorin::ios::PlistNode fields = {}) {
    std::string answer;
    try {
      answer = shape_of(velorin::ios::MuxConnection().request(type, std::move(fields)).get());
    } catch (const DeviceError&) {
      answer = "no answer";
    }
    answers.push_back(std::string(type) + " -> " + answer);
  };
  ask("ReadBUID");
  ask("ListDevices");
  ask("Listen");
  ask("ReadPairRecord", record_id(kUnknownUdid));
  ask("ReadPairRecord");
  ask("SavePairRecord", saved_record(kSavedUdid, "not a property list"));
  ask("SavePairRecord", saved_record(kSavedUdid, kRecordXml));
  ask("DeletePairRecord", record_id(kSavedUdid));
  ask("DeletePairRecord", record_id(kSavedUdid));
  ask("DeletePairRecord");
  ask("ListListeners");
  ask("NoSuchRequest");
  answers.push_back("Connect -> Result " + std::to_string(velorin::ios::MuxConnection().connect(4242, 62078)));
  return answers;
}

// The daemon, started in the foreground; what it leaves on disk is removed again.
class UsbmuxdDaemon {
 public:
  // Empty when it runs; else why it cannot.
  std::string start() {
    if (geteuid() != 0) return "usbmuxd needs root (it listens on /var/run/usbmuxd)";
    auto binary = velorin::tests::find_in_path("usbmuxd");
    if (!binary && access("/usr/sbin/usbmuxd", X_OK) == 0) binary = "/usr/sbin/usbmuxd";
    if (!binary) return "usbmuxd is not installed (Debian's usbmuxd; ./test installs it)";
    if (something_listens(kSocket)) return std::string(kSocket).append(" is taken by another multiplexer");
    had_records_folder_ = std::filesystem::exists(kRecords);
    had_system_configuration_ = std::filesystem::exists(kRecords / "SystemConfiguration.plist");
    // -f: foreground, logging to its standard error; -p: no lockdown calls of its own.
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{*binary, "-f", "-v", "-p"},
                                                   velorin::tests::Environment{});
    if (!process_->started() || !process_->wait_for_output("Initialization complete", 10s)) {
      return "usbmuxd did not start: " + process_->output();
    }
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !something_listens(kSocket);) {
      if (std::chrono::steady_clock::now() > deadline) return std::string("usbmuxd does not listen on ").append(kSocket);
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::string output() const { return process_ ? process_->output() : std::string(); }

  ~UsbmuxdDaemon() {
    if (!process_) return;
    process_->stop(SIGTERM, 5s);
    std::error_code ignored;
    if (!something_listens(kSocket)) std::filesystem::remove(kSocket, ignored);
    std::filesystem::remove(kRecords / (kSavedUdid + ".plist"), ignored);
    if (!had_system_configuration_) std::filesystem::remove(kRecords / "SystemConfiguration.plist", ignored);
    if (!had_records_folder_) std::filesystem::remove(kRecords, ignored);  // only when left empty
  }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  bool had_records_folder_ = true;
  bool had_system_configuration_ = true;
};

TEST(UsbmuxdDaemon, OurClientReadsEachAnswerAsTheDaemonGivesIt) {
  UsbmuxdDaemon daemon;
  std::string why_not = daemon.start();
  if (!why_not.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot judge here: " << why_not;
  // Our client reaches the system's multiplexer when nothing else is named.
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  SCOPED_TRACE("usbmuxd said:\n" + daemon.output());

  {
    SCOPED_TRACE("ReadBUID: {BUID: the SystemBUID it keeps in SystemConfiguration.plist}");
    std::string buid;
    EXPECT_NO_THROW(buid = velorin::ios::usbmux_read_buid());
    EXPECT_FALSE(buid.empty());
    EXPECT_EQ(buid, plist_file_string(kRecords / "SystemConfiguration.plist", "SystemBUID"));
  }
  {
    SCOPED_TRACE("ListDevices: {DeviceList: []}");
    EXPECT_TRUE(velorin::ios::usbmux_list_devices().empty());
    velorin::ios::MuxDeviceServices services;
    EXPECT_TRUE(services.list_devices().empty());
  }
  {
    SCOPED_TRACE("Listen: {MessageType: Result, Number: 0}, then nothing while no phone comes");
    velorin::ios::MuxConnection listening;
    auto reply = listening.request("Listen");
    EXPECT_EQ(velorin::ios::usbmux_result(reply.get()), 0u);
    std::uint32_t tag = 0;
    EXPECT_FALSE(listening.next_message(500, tag));
    std::atomic<int> changes = 0;
    auto watch = velorin::ios::usbmux_watch_devices([&] { ++changes; });
    EXPECT_TRUE(watch);
    std::this_thread::sleep_for(500ms);
    watch.reset();
    EXPECT_EQ(changes, 0);
  }
  {
    SCOPED_TRACE("ReadPairRecord of an unknown phone: {MessageType: Result, Number: 2} (ENOENT)");
    std::optional<std::string> record;
    EXPECT_NO_THROW(record = velorin::ios::usbmux_read_pair_record(kUnknownUdid));
    EXPECT_FALSE(record);
  }
  {
    SCOPED_TRACE("SavePairRecord: Result 0, the record in /var/lib/lockdown; DeletePairRecord: Result 0, then 2");
    std::string record = kRecordXml;
    EXPECT_NO_THROW(velorin::ios::usbmux_save_pair_record(kSavedUdid, 0, record));
    EXPECT_TRUE(std::filesystem::exists(kRecords / (kSavedUdid + ".plist")));
    std::optional<std::string> saved;
    EXPECT_NO_THROW(saved = velorin::ios::usbmux_read_pair_record(kSavedUdid));
    ASSERT_TRUE(saved);
    EXPECT_EQ(plist_file_string(kRecords / (kSavedUdid + ".plist"), "HostID"),
              "5C2D7B6A-0D11-4C4B-9E0A-3A1B2C3D4E5F");

    EXPECT_EQ(velorin::ios::usbmux_result(velorin::ios::MuxConnection().request("DeletePairRecord", record_id(kSavedUdid)).get()),
              0u);
    EXPECT_FALSE(std::filesystem::exists(kRecords / (kSavedUdid + ".plist")));
    EXPECT_EQ(velorin::ios::usbmux_read_pair_record(kSavedUdid), std::nullopt);
    EXPECT_EQ(velorin::ios::usbmux_result(velorin::ios::MuxConnection().request("DeletePairRecord", record_id(kSavedUdid)).get()),
              2u);
  }
  {
    SCOPED_TRACE("Connect to a phone that is not there: {MessageType: Result, Number: 2} (BadDevice)");
    velorin::ios::UsbmuxDeviceEntry missing;
    missing.device_id = 4242;
    missing.udid = kUnknownUdid;
    missing.connection_type = "USB";
    EXPECT_EQ(velorin::ios::MuxConnection().connect(missing.device_id, 62078), 2u);
    try {
      velorin::ios::MuxStream::connect(missing, 62078, "lockdown");
      ADD_FAILURE() << "a stream to a phone that is not there";
    } catch (const DeviceError& error) {
      EXPECT_EQ(error.code(), DeviceErrorCode::device_gone) << error.what();
    }
    velorin::ios::MuxDeviceServices services;
    try {
      services.open_lockdown(kUnknownUdid);
      ADD_FAILURE() << "a lockdown session with a phone that is not there";
    } catch (const DeviceError& error) {
      EXPECT_EQ(error.code(), DeviceErrorCode::device_gone) << error.what();
    }
  }
  {
    SCOPED_TRACE("the fake multiplexer answers the same raw requests as the daemon");
    std::vector<std::string> daemon_answers = answers_to_raw_requests();
    fake_iphone::FakeIphone fake;
    setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
    std::vector<std::string> fake_answers = answers_to_raw_requests();
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    EXPECT_EQ(fake_answers, daemon_answers);
  }
}

}  // namespace
