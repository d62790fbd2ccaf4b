// Our device client against a scripted multiplexer that answers as usbmuxd 1.1.1 does
// (src/client.c: a Result with the system's error number, ENOENT for a pair record it does
// not keep, RESULT_BADDEV for a device it does not know), and behind its Connect a scripted
// lockdownd: a network device reached through Connect like any other, a pair record the
// multiplexer cannot read is no reason to stop, a device that forgot this computer has its
// record deleted and is paired again, and a device that goes away reads as gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/ios/client/pair_record.h"
#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/lockdown/plist_service.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

using ::testing::HasSubstr;

constexpr const char* kUdid = "00008120-001A2B3C4D5E6F70";
constexpr std::uint32_t kDeviceId = 9;
constexpr std::uint16_t kLockdownPort = 62078;

bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

PlistNode dict() { return PlistNode(plist_new_dict()); }

PlistNode result(std::uint64_t number) {
  PlistNode reply = dict();
  plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(reply.get(), "Number", plist_new_uint(number));
  return reply;
}

// A multiplexer on a UNIX socket of its own that answers each request with what the test's
// handler gives: a reply (its tag the request's) and, for a Connect it accepts, what then
// speaks on the connection as the device's port.
class ScriptedMultiplexer {
 public:
  struct Answer {
    PlistNode reply;                  // null: the connection is closed unanswered
    std::function<void(int)> device;  // after the reply: the device's end of the stream
  };
  using Handler = std::function<Answer(const std::string& type, plist_t request)>;

  explicit ScriptedMultiplexer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "usbmuxd").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path);
    env_.emplace("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedMultiplexer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepting_.join();
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      serving.swap(serving_);
    }
    for (auto& t : serving) t.join();
  }

  // The MessageTypes received, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::uint64_t> connected_device_ids() const {
    std::lock_guard lock(mutex_);
    return connect_ids_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      serving_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      char head[16];
      if (!read_exact(fd, head, sizeof head)) break;
      const auto* h = reinterpret_cast<const unsigned char*>(head);
      const UsbmuxHeader header = read_usbmux_header(std::span<const unsigned char, 16>(h, 16));
      std::string body(header.length - 16, '\0');
      if (!read_exact(fd, body.data(), body.size())) break;
      PlistNode request = parse_plist(body);
      const std::string type = plist_dict_string(request.get(), "MessageType");
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(type);
        if (type == "Connect") {
          std::uint64_t id = 0;
          plist_get_uint_val(plist_dict_get_item(request.get(), "DeviceID"), &id);
          connect_ids_.push_back(id);
        }
      }
      Answer answer = handler_(type, request.get());
      if (!answer.reply || !write_all(fd, frame_usbmux_message(answer.reply.get(), header.tag))) break;
      if (answer.device) {
        answer.device(fd);
        break;
      }
    }
    ::close(fd);
  }

  tests::TempDir dir_;
  std::optional<tests::ScopedEnv> env_;
  Handler handler_;
  int listener_ = -1;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
  std::vector<std::string> requests_;
  std::vector<std::uint64_t> connect_ids_;
};

// The device's end of a lockdownd connection: each request answered by `answer` (null:
// the device closes the connection); a reply that turns TLS on is the last one.
void lockdownd(int fd, const std::function<PlistNode(const std::string& request, plist_t message)>& answer) {
  for (;;) {
    unsigned char head[4];
    if (!read_exact(fd, reinterpret_cast<char*>(head), 4)) return;
    std::string body(plist_frame_length(head), '\0');
    if (!read_exact(fd, body.data(), body.size())) return;
    PlistNode message = parse_plist(body);
    const std::string request = plist_dict_string(message.get(), "Request");
    PlistNode reply = answer(request, message.get());
    if (!reply) return;
    plist_dict_set_item(reply.get(), "Request", plist_new_string(request.c_str()));
    if (!write_all(fd, frame_plist_message(reply.get()))) return;
    if (plist_dict_get_item(reply.get(), "EnableSessionSSL")) return;
  }
}

// A device key pair; the public half as lockdownd hands it out.
struct DeviceKey {
  DeviceKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    public_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
  }
  std::string public_pem;
};

class UsbmuxAnswersTest : public ::testing::Test {
 protected:
  // The multiplexer's part: one network device, the pair record as `record_answer` says,
  // and Connect as `connect_answer` says (0: through to lockdownd).
  ScriptedMultiplexer::Answer multiplexer(const std::string& type, plist_t request) {
    if (type == "ListDevices") {
      PlistNode properties = dict();
      plist_dict_set_item(properties.get(), "ConnectionType", plist_new_string("Network"));
      plist_dict_set_item(properties.get(), "DeviceID", plist_new_uint(kDeviceId));
      plist_dict_set_item(properties.get(), "SerialNumber", plist_new_string(kUdid));
      // A link-local address of no interface here: it cannot be reached but through Connect.
      std::string address(28, '\0');
      address[0] = 28, address[1] = 0x1e, address[8] = static_cast<char>(0xfe), address[9] = static_cast<char>(0x80);
      address[23] = 1;
      plist_dict_set_item(properties.get(), "NetworkAddress", plist_new_data(address.data(), address.size()));
      PlistNode entry = dict();
      plist_dict_set_item(entry.get(), "DeviceID", plist_new_uint(kDeviceId));
      plist_dict_set_item(entry.get(), "MessageType", plist_new_string("Attached"));
      plist_dict_set_item(entry.get(), "Properties", properties.release());
      PlistNode list(plist_new_array());
      plist_array_append_item(list.get(), entry.release());
      PlistNode reply = dict();
      plist_dict_set_item(reply.get(), "DeviceList", list.release());
      return {std::move(reply)};
    }
    if (type == "ReadPairRecord") {
      std::lock_guard lock(mutex);
      if (!stored_record) return {result(record_error)};
      PlistNode reply = dict();
      plist_dict_set_item(reply.get(), "PairRecordData", plist_new_data(stored_record->data(), stored_record->size()));
      return {std::move(reply)};
    }
    if (type == "ReadBUID") {
      PlistNode reply = dict();
      plist_dict_set_item(reply.get(), "BUID", plist_new_string("5C3A8E0D-6D1F-4A0B-9C6E-2B7F4E1D0A93"));
      return {std::move(reply)};
    }
    if (type == "SavePairRecord") {
      std::lock_guard lock(mutex);
      stored_record = plist_bytes(plist_dict_get_item(request, "PairRecordData"));
      return {result(0)};
    }
    if (type == "DeletePairRecord") {
      std::lock_guard lock(mutex);
      const bool had = stored_record.has_value();
      stored_record.reset();
      return {result(had ? 0 : 2)};  // ENOENT when it kept none
    }
    if (type == "Connect") {
      std::uint64_t port = 0;
      plist_get_uint_val(plist_dict_get_item(request, "PortNumber"), &port);
      const auto host_port = static_cast<std::uint16_t>(((port & 0xff) << 8) | ((port >> 8) & 0xff));
      const bool allowed = connects_allowed < 0 || connects_allowed.fetch_sub(1) > 0;
      if (!allowed || host_port != kLockdownPort) return {result(2)};  // RESULT_BADDEV
      return {result(0), [this](int fd) { lockdownd(fd, [this](auto& r, plist_t m) { return lockdown(r, m); }); }};
    }
    return {result(1)};  // RESULT_BADCOMMAND
  }

  PlistNode lockdown(const std::string& request, plist_t message) {
    PlistNode reply = dict();
    if (request == "QueryType") {
      plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
    } else if (request == "GetValue") {
      const std::string key = plist_dict_string(message, "Key");
      if (key == "DevicePublicKey")
        plist_dict_set_item(reply.get(), "Value", plist_new_data(device_key.public_pem.data(), device_key.public_pem.size()));
      else
        plist_dict_set_item(reply.get(), "Error", plist_new_string("MissingValue"));
    } else if (request == "Pair") {
      ++pairs;
      plist_dict_set_item(reply.get(), "Error", plist_new_string("PairingDialogResponsePending"));
    } else if (request == "StartSession") {
      if (start_session_error.empty()) {  // TLS, which the device then ends
        plist_dict_set_item(reply.get(), "SessionID", plist_new_string("S1"));
        plist_dict_set_item(reply.get(), "EnableSessionSSL", plist_new_bool(1));
      } else {
        plist_dict_set_item(reply.get(), "Error", plist_new_string(start_session_error.c_str()));
      }
    } else {
      plist_dict_set_item(reply.get(), "Error", plist_new_string("InvalidRequest"));
    }
    return reply;
  }

  // A record made for this device, as if it had been paired before.
  void keep_old_record() {
    const PairRecord record = generate_pair_record(device_key.public_pem, generate_host_id(), "BUID");
    std::lock_guard lock(mutex);
    stored_record = pair_record_xml(record);
  }

  DeviceError open_failure() {
    try {
      LockdownClient::open(kUdid);
    } catch (const DeviceError& e) {
      return e;
    }
    ADD_FAILURE() << "the session opened";
    return DeviceError("opened");
  }

  DeviceKey device_key;
  std::mutex mutex;
  std::optional<std::string> stored_record;
  std::uint64_t record_error = 2;
  std::string start_session_error = "InvalidHostID";  // empty: TLS, ended by the device
  std::atomic<int> connects_allowed{-1};              // -1: every one
  std::atomic<int> pairs{0};
  ScriptedMultiplexer mux{[this](const std::string& type, plist_t request) { return multiplexer(type, request); }};
};

TEST_F(UsbmuxAnswersTest, EachPlainAnswerReadsAsTheDaemonMeansIt) {
  EXPECT_EQ(usbmux_read_pair_record(kUdid), std::nullopt) << "ENOENT: no record kept";
  record_error = 22;  // EINVAL
  EXPECT_THROW(usbmux_read_pair_record(kUdid), DeviceError);

  const std::vector<MuxDevice> devices = usbmux_list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].connection_type, "Network");
  EXPECT_EQ(devices[0].handle, kDeviceId);

  // A network device is reached through the multiplexer's Connect with its DeviceID, never
  // at the address the multiplexer lists (a link-local one nobody here can reach).
  DeviceHandle device = open_device(kUdid, std::string("Network"));
  { ServiceConnection lockdown(device, kLockdownPort, "lockdownd"); }
  EXPECT_EQ(mux.connected_device_ids(), std::vector<std::uint64_t>{kDeviceId});

  // A device the multiplexer no longer knows (unplugged since the listing): gone.
  connects_allowed = 0;
  try {
    ServiceConnection lockdown(device, kLockdownPort, "lockdownd");
    ADD_FAILURE() << "connected to a device that is gone";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.code(), DeviceErrorCode::device_gone) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("not attached"));
  }
}

TEST_F(UsbmuxAnswersTest, ARecordTheMultiplexerCannotReadIsNoReasonToStop) {
  record_error = 5;  // EIO: neither a record nor "none kept"
  const DeviceError e = open_failure();
  EXPECT_EQ(pairs.load(), 1) << "the device was asked to pair";
  EXPECT_EQ(e.code(), DeviceErrorCode::not_trusted) << e.what();
  EXPECT_THAT(e.what(), HasSubstr("PairingDialogResponsePending"));
}

TEST_F(UsbmuxAnswersTest, ADeviceThatForgotThisComputerHasItsRecordDeletedAndIsAskedToPairAgain) {
  keep_old_record();
  const DeviceError e = open_failure();
  EXPECT_EQ(e.code(), DeviceErrorCode::not_trusted) << e.what();
  EXPECT_THAT(e.what(), HasSubstr("InvalidHostID (-21)"));
  EXPECT_THAT(e.what(), HasSubstr("PairingDialogResponsePending (-19)"));
  const auto requests = mux.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DeletePairRecord"), 1);
  EXPECT_EQ(pairs.load(), 1);
  EXPECT_FALSE(stored_record.has_value()) << "the stale record is gone";

  // The next attempt has no record to try: it goes to Pair at once.
  const DeviceError again = open_failure();
  EXPECT_EQ(again.code(), DeviceErrorCode::not_trusted);
  EXPECT_EQ(pairs.load(), 2);
}

TEST_F(UsbmuxAnswersTest, ARecordRefusedAtTheSessionsTlsIsReplacedOnlyWhileTheDeviceIsThere) {
  keep_old_record();
  start_session_error.clear();
  // Unplugged as it ended the handshake: the multiplexer knows it no more, the record stays.
  connects_allowed = 1;
  const DeviceError gone = open_failure();
  EXPECT_EQ(gone.code(), DeviceErrorCode::device_gone) << gone.what();
  EXPECT_THAT(gone.what(), HasSubstr("the iPhone was disconnected"));
  EXPECT_TRUE(stored_record.has_value());
  EXPECT_EQ(pairs.load(), 0);
  // Still there: lockdownd answers a new connection, so the record is what it refused.
  connects_allowed = -1;
  const DeviceError refused = open_failure();
  EXPECT_EQ(refused.code(), DeviceErrorCode::not_trusted) << refused.what();
  EXPECT_EQ(pairs.load(), 1);
  EXPECT_FALSE(stored_record.has_value());
}

TEST_F(UsbmuxAnswersTest, ADeviceThatClosesItsServiceReadsAsDisconnected) {
  keep_old_record();
  const PairRecord record = *parse_pair_record(*stored_record);
  // Behind Connect this time: a service that completes TLS and then goes away without
  // TLS's closing message, as an unplugged phone does.
  ScriptedMultiplexer service_mux{[&](const std::string& type, plist_t request) -> ScriptedMultiplexer::Answer {
    if (type != "Connect") return multiplexer(type, request);
    return {result(0), [&](int fd) {
              SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
              SSL_CTX_set_security_level(ctx, 0);
              BIO* cert_bio = BIO_new_mem_buf(record.root_certificate.data(), static_cast<int>(record.root_certificate.size()));
              X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
              BIO* key_bio = BIO_new_mem_buf(record.root_private_key.data(), static_cast<int>(record.root_private_key.size()));
              EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
              SSL_CTX_use_certificate(ctx, cert);
              SSL_CTX_use_PrivateKey(ctx, key);
              SSL* ssl = SSL_new(ctx);
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) ::shutdown(fd, SHUT_RDWR);  // gone, no close_notify
              SSL_free(ssl);
              SSL_CTX_free(ctx);
              X509_free(cert);
              EVP_PKEY_free(key);
              BIO_free(cert_bio);
              BIO_free(key_bio);
            }};
  }};
  DeviceHandle device = open_device(kUdid, std::nullopt);
  ServiceConnection service(device, ServiceEndpoint{49152, true}, "com.apple.dt.simulatelocation");
  char byte = 0;
  try {
    service.receive_exact(&byte, 1, 5000);
    ADD_FAILURE() << "read from a service that closed";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.code(), DeviceErrorCode::device_gone) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("the iPhone was disconnected"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("SSL")));
  }
}

}  // namespace
}  // namespace velorin::ios
