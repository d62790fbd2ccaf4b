// Lockdown sessions on our own client: lockdownd's port through the multiplexer, each
// message a 4-byte big-endian length and an XML property list. The handshake: QueryType,
// the pair record from the multiplexer (Pair first when it has none), StartSession with the
// record's HostID and SystemBUID, and TLS with the record's host certificate when the
// device asks for it.
#include "velorin/ios/client/lockdown_link.h"

#include <fmt/format.h>

#include "velorin/ios/client/own/device_link.h"
#include "velorin/ios/client/own/mux_stream.h"
#include "velorin/ios/client/pair_record.h"
#include "velorin/ios/client/own/usbmux_requests.h"
#include "velorin/ios/error_names.h"
#include "velorin/ios/lockdown/plist_service.h"
#include "velorin/ios/plist_node.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {
namespace {

constexpr std::uint16_t kLockdownPort = 62078;
constexpr const char* kProtocolVersion = "2";
// How long lockdownd may take to answer, and to finish the session's TLS handshake. A
// phone answers in milliseconds; one that has not answered in 10 s has stalled, and the
// user hears so well within a command's own limit.
constexpr unsigned int kReplyTimeoutMs = 10000;
constexpr unsigned int kHandshakeTimeoutMs = 10000;

}  // namespace

struct LockdownLink {
  LockdownLink(DeviceHandle d, MuxStream s, std::string l) : device(std::move(d)), stream(std::move(s)), label(std::move(l)) {}

  // Sends a request (with the label) and returns the answer; the failure code when either
  // fails, as lockdownd's own client counts them.
  int exchange(PlistNode request, PlistNode& reply) {
    plist_dict_set_item(request.get(), "Label", plist_new_string(label.c_str()));
    const std::string framed = frame_plist_message(request.get());
    std::string error;
    if (framed.empty() || !stream.send_all(framed, error)) return lockdown_errc::unknown_error;
    unsigned char head[4];
    if (int err = receive_exact(reinterpret_cast<char*>(head), sizeof head); err != lockdown_errc::success) return err;
    const std::uint32_t n = plist_frame_length(head);
    if (n == 0 || n > max_plist_message_bytes) return lockdown_errc::plist_error;
    std::string body(n, '\0');
    if (int err = receive_exact(body.data(), body.size()); err != lockdown_errc::success) return err;
    reply = parse_plist(body);
    if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT) return lockdown_errc::plist_error;
    return lockdown_errc::success;
  }

  // success, receive_timeout when lockdownd stays silent, plist_error when the
  // connection ends or fails.
  int receive_exact(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      std::size_t got = 0;
      std::string error;
      const SocketRead read = stream.receive_some({out + done, size - done}, kReplyTimeoutMs, got, error);
      if (read == SocketRead::timeout) return lockdown_errc::receive_timeout;
      if (read != SocketRead::data) return lockdown_errc::plist_error;
      done += got;
    }
    return lockdown_errc::success;
  }

  PlistNode request_named(const char* name) {
    PlistNode request(plist_new_dict());
    plist_dict_set_item(request.get(), "Request", plist_new_string(name));
    return request;
  }

  // The answer's verdict: success unless it names another request or carries an error
  // (the device's error name, or Result "Failure").
  static int result_of(plist_t reply, const char* request_name) {
    if (plist_dict_string(reply, "Request") != request_name) return lockdown_errc::unknown_error;
    plist_t result = plist_dict_get_item(reply, "Result");
    if (!result) {
      plist_t error = plist_dict_get_item(reply, "Error");
      if (!error) return lockdown_errc::success;
      return plist_get_node_type(error) == PLIST_STRING ? lockdown_error_from_name(plist_dict_string(reply, "Error"))
                                                         : lockdown_errc::unknown_error;
    }
    return plist_dict_string(reply, "Result") == "Success" ? lockdown_errc::success : lockdown_errc::unknown_error;
  }

  // The device's error name when a failed answer carries one.
  static int error_named_in(plist_t reply, int otherwise) {
    const std::string name = plist_dict_string(reply, "Error");
    return name.empty() ? otherwise : lockdown_error_from_name(name);
  }

  int query_type() {
    PlistNode reply;
    if (int err = exchange(request_named("QueryType"), reply); err != lockdown_errc::success) return err;
    return plist_dict_string(reply.get(), "Type").empty() ? lockdown_errc::unknown_error : lockdown_errc::success;
  }

  int get_value(const char* domain, const char* key, PlistNode& value) {
    PlistNode request = request_named("GetValue");
    if (domain) plist_dict_set_item(request.get(), "Domain", plist_new_string(domain));
    if (key) plist_dict_set_item(request.get(), "Key", plist_new_string(key));
    PlistNode reply;
    if (int err = exchange(std::move(request), reply); err != lockdown_errc::success) return err;
    if (int err = result_of(reply.get(), "GetValue"); err != lockdown_errc::success) return err;
    plist_t node = plist_dict_get_item(reply.get(), "Value");
    value.reset(node ? plist_copy(node) : nullptr);
    return lockdown_errc::success;
  }

  // Pairs with a new record of our making and saves it, with what the device hands back,
  // at the multiplexer. A device that shows its Trust dialog answers
  // PairingDialogResponsePending: the next session asks again.
  int pair(PairRecord& record) {
    PlistNode public_key;
    if (int err = get_value(nullptr, "DevicePublicKey", public_key); err != lockdown_errc::success) return err;
    std::optional<std::string> key_pem = public_key ? plist_bytes(public_key.get()) : std::nullopt;
    if (!key_pem || key_pem->empty()) return lockdown_errc::invalid_conf;
    PlistNode wifi;
    get_value(nullptr, "WiFiAddress", wifi);
    try {
      record = generate_pair_record(*key_pem, generate_host_id(), usbmux_read_buid());
    } catch (const DeviceError&) {
      return lockdown_errc::invalid_conf;
    }
    if (wifi) record.wifi_mac_address = plist_scalar_text(wifi.get()).value_or(std::string());

    PlistNode request = request_named("Pair");
    plist_dict_set_item(request.get(), "PairRecord", pair_request_record(record).release());
    plist_dict_set_item(request.get(), "ProtocolVersion", plist_new_string(kProtocolVersion));
    PlistNode options(plist_new_dict());
    plist_dict_set_item(options.get(), "ExtendedPairingErrors", plist_new_bool(1));
    plist_dict_set_item(request.get(), "PairingOptions", options.release());
    PlistNode reply;
    if (int err = exchange(std::move(request), reply); err != lockdown_errc::success) return err;
    if (result_of(reply.get(), "Pair") != lockdown_errc::success)
      return error_named_in(reply.get(), lockdown_errc::pairing_failed);

    if (plist_t bag = plist_dict_get_item(reply.get(), "EscrowBag"))
      record.escrow_bag = plist_bytes(bag).value_or(std::string());
    try {
      usbmux_save_pair_record(device->udid, device->entry.device_id, pair_record_xml(record));
    } catch (const DeviceError&) {
      return lockdown_errc::save_pair_record_failed;
    }
    return lockdown_errc::success;
  }

  int start_session(const PairRecord& record) {
    PlistNode request = request_named("StartSession");
    plist_dict_set_item(request.get(), "HostID", plist_new_string(record.host_id.c_str()));
    if (!record.system_buid.empty())
      plist_dict_set_item(request.get(), "SystemBUID", plist_new_string(record.system_buid.c_str()));
    PlistNode reply;
    if (int err = exchange(std::move(request), reply); err != lockdown_errc::success) return err;
    if (int err = result_of(reply.get(), "StartSession"); err != lockdown_errc::success) return err;
    session_id = plist_dict_string(reply.get(), "SessionID");
    plist_t ssl = plist_dict_get_item(reply.get(), "EnableSessionSSL");
    uint8_t use_ssl = 0;
    if (ssl && plist_get_node_type(ssl) == PLIST_BOOLEAN) plist_get_bool_val(ssl, &use_ssl);
    if (!use_ssl) return lockdown_errc::success;
    std::string error;
    if (!stream.start_tls(record.host_certificate, record.host_private_key, kHandshakeTimeoutMs, error))
      return lockdown_errc::ssl_error;
    return lockdown_errc::success;
  }

  void stop_session() noexcept {
    if (session_id.empty()) return;
    PlistNode request = request_named("StopSession");
    plist_dict_set_item(request.get(), "SessionID", plist_new_string(session_id.c_str()));
    PlistNode reply;
    exchange(std::move(request), reply);
    session_id.clear();
  }

  DeviceHandle device;
  MuxStream stream;
  std::string label;
  std::string session_id;
};

void LockdownLinkFree::operator()(LockdownLink* link) const {
  link->stop_session();
  delete link;
}

int lockdown_link_open(const DeviceHandle& device, const std::string& udid, const char* label,
                       LockdownLinkHandle& out) {
  LockdownLinkHandle link;
  try {
    link.reset(new LockdownLink(device, MuxStream::connect(device->entry, kLockdownPort, "lockdownd"), label));
  } catch (const DeviceError&) {
    return lockdown_errc::mux_error;
  }
  if (int err = link->query_type(); err != lockdown_errc::success) return err;

  std::optional<PairRecord> record;
  try {
    if (auto bytes = usbmux_read_pair_record(udid)) {
      record = parse_pair_record(*bytes);
      if (!record || record->host_id.empty()) return lockdown_errc::invalid_conf;
    }
  } catch (const DeviceError&) {
    return lockdown_errc::invalid_conf;
  }
  if (!record) {
    record.emplace();
    if (int err = link->pair(*record); err != lockdown_errc::success) return err;
  }
  if (int err = link->start_session(*record); err != lockdown_errc::success) return err;
  out = std::move(link);
  return lockdown_errc::success;
}

int lockdown_link_get_value(LockdownLink& link, const char* domain, const std::string& key, PlistNode& value) {
  return link.get_value(domain, key.c_str(), value);
}

int lockdown_link_start_service(LockdownLink& link, const std::string& name, ServiceEndpoint& service) {
  PlistNode request = link.request_named("StartService");
  plist_dict_set_item(request.get(), "Service", plist_new_string(name.c_str()));
  PlistNode reply;
  if (int err = link.exchange(std::move(request), reply); err != lockdown_errc::success) return err;
  if (LockdownLink::result_of(reply.get(), "StartService") != lockdown_errc::success)
    return LockdownLink::error_named_in(reply.get(), lockdown_errc::unknown_error);
  plist_t port = plist_dict_get_item(reply.get(), "Port");
  uint64_t port_value = 0;
  if (port && plist_get_node_type(port) == PLIST_UINT) plist_get_uint_val(port, &port_value);
  if (port_value == 0 || port_value > 0xffff) return lockdown_errc::invalid_response;
  service.port = static_cast<std::uint16_t>(port_value);
  plist_t ssl = plist_dict_get_item(reply.get(), "EnableServiceSSL");
  uint8_t use_ssl = 0;
  if (ssl && plist_get_node_type(ssl) == PLIST_BOOLEAN) plist_get_bool_val(ssl, &use_ssl);
  service.tls = use_ssl != 0;
  return lockdown_errc::success;
}

}  // namespace velorin::ios
