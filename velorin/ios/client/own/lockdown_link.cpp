// Lockdown sessions on our own client: lockdownd's port through the multiplexer, each
// message a 4-byte big-endian length and an XML property list. The handshake: QueryType,
// the pair record from the multiplexer (Pair first when it has none, or none it can read),
// StartSession with the record's HostID and SystemBUID, and TLS with the record's host
// certificate when the device asks for it. A device that has forgotten this computer
// answers StartSession with InvalidHostID (or ends the TLS handshake): its record is
// deleted at the multiplexer and the device asked to pair again, which shows its Trust
// dialog.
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

constexpr const char* kDisconnected = "the iPhone was disconnected";

}  // namespace

MuxStream connect_lockdownd(const DeviceHandle& device) {
  return MuxStream::connect(device->entry, kLockdownPort, "lockdownd");
}

struct LockdownLink {
  LockdownLink(DeviceHandle d, MuxStream s, std::string l) : device(std::move(d)), stream(std::move(s)), label(std::move(l)) {}

  // Sends a request (with the label) and returns the answer; the failure code when either
  // fails, as lockdownd's own client counts them (a device that closed the connection is
  // mux_error, with `failure` saying so).
  int exchange(PlistNode request, PlistNode& reply) {
    plist_dict_set_item(request.get(), "Label", plist_new_string(label.c_str()));
    const std::string framed = frame_plist_message(request.get());
    if (framed.empty()) return lockdown_errc::plist_error;
    std::string error;
    if (!stream.send_all(framed, error)) {
      if (!socket_peer_closed(stream.native())) {
        failure = error;
        return lockdown_errc::unknown_error;
      }
      failure = kDisconnected;
      return lockdown_errc::mux_error;
    }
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

  // success, receive_timeout when lockdownd stays silent, mux_error when the phone
  // went away, ssl_error or plist_error when the connection fails.
  int receive_exact(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      std::size_t got = 0;
      std::string error;
      switch (stream.receive_some({out + done, size - done}, kReplyTimeoutMs, got, error)) {
        case SocketRead::data: done += got; break;
        case SocketRead::timeout: return lockdown_errc::receive_timeout;
        case SocketRead::closed: failure = kDisconnected; return lockdown_errc::mux_error;
        case SocketRead::failed: failure = error; return stream.tls() ? lockdown_errc::ssl_error : lockdown_errc::plist_error;
      }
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
    tls_start = stream.start_tls(record.host_certificate, record.host_private_key, kHandshakeTimeoutMs, failure);
    if (tls_start == MuxStream::TlsStart::started) return lockdown_errc::success;
    session_id.clear();  // the session went with the connection
    return tls_start == MuxStream::TlsStart::timed_out ? lockdown_errc::receive_timeout : lockdown_errc::ssl_error;
  }

  // Whether StartSession's failure `err` says that the device no longer accepts the
  // record: it does not know its HostID, or it ends the TLS handshake the record's
  // certificate starts. The latter is also what a device being unplugged does, so it
  // counts only when lockdownd can be reached again (the link then has a new connection);
  // when it cannot, `err` becomes the device's absence.
  bool record_refused(int& err) {
    if (err == lockdown_errc::invalid_host_id) return true;
    if (err != lockdown_errc::ssl_error || tls_start != MuxStream::TlsStart::ended_by_device) return false;
    try {
      stream = connect_lockdownd(device);
    } catch (const DeviceError&) {
      failure = kDisconnected;
      err = lockdown_errc::mux_error;
      return false;
    }
    if (int again = query_type(); again != lockdown_errc::success) {
      err = again;
      return false;
    }
    return true;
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
  // What went wrong beneath the last failure code, when the code alone does not say.
  std::string failure;
  MuxStream::TlsStart tls_start = MuxStream::TlsStart::started;
};

void LockdownLinkFree::operator()(LockdownLink* link) const {
  link->stop_session();
  delete link;
}

int lockdown_link_open(const DeviceHandle& device, const std::string& udid, const char* label,
                       LockdownLinkHandle& out, LockdownOpenReport& report) {
  LockdownLinkHandle link;
  try {
    link.reset(new LockdownLink(device, connect_lockdownd(device), label));
  } catch (const DeviceError& e) {
    report.detail = e.what();
    return lockdown_errc::mux_error;
  }
  const auto failed = [&](int err) {
    report.detail = link->failure;
    return err;
  };
  if (int err = link->query_type(); err != lockdown_errc::success) return failed(err);

  // A record the multiplexer cannot read is no reason to stop: the device is asked to
  // pair, and the new record replaces it.
  std::optional<PairRecord> record;
  std::optional<std::string> bytes;
  try {
    bytes = usbmux_read_pair_record(udid);
  } catch (const DeviceError&) {
  }
  if (bytes) {
    record = parse_pair_record(*bytes);
    if (record && record->host_id.empty()) return lockdown_errc::invalid_conf;
  }
  bool fresh = !record;
  if (fresh) {
    record.emplace();
    if (int err = link->pair(*record); err != lockdown_errc::success) return failed(err);
  }
  int err = link->start_session(*record);
  if (err != lockdown_errc::success && !fresh && link->record_refused(err)) {
    report.refused_record = lockdown_error_text(err);
    try {
      usbmux_delete_pair_record(udid);
    } catch (const DeviceError&) {
      // Saving the new record replaces it anyway.
    }
    record.emplace();
    err = link->pair(*record);
    if (err == lockdown_errc::success) err = link->start_session(*record);
  }
  if (err != lockdown_errc::success) return failed(err);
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
