/*
 * Answers one client's lockdownd requests in turn: each is read as a framed plist and replied to
 * before the next is read. A handler fills in the reply and returns what must happen to the
 * connection afterwards, so StartSession's answer still goes out in plaintext before the TLS
 * handshake, and StopSession's still goes out encrypted. The session ID governs access:
 * StartService needs one, and GetValue passes on whether there is one. The pairing chosen at
 * StartSession supplies both the TLS certificate and the host ID attached to service ports.
 */
#include "fakes/fake_iphone/lockdownd.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/lockdown_values.h"
#include "fakes/fake_iphone/pair_record.h"
#include "fakes/fake_iphone/plist_message.h"
#include "fakes/fake_iphone/tls_stream.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace fake_iphone {

namespace {

// First byte of a TLS alert record. A framed plist starts with the high byte of its length, which
// reaches 0x15 only at 352321536 bytes, far above the reader's default limit of 64 MiB, so one
// byte tells the two apart.
constexpr unsigned char kTlsAlertRecord = 0x15;

class LockdownConnection {
 public:
  LockdownConnection(Registry& registry, const Route& route, Connection& connection)
      : registry_(registry), route_(route), device_(*route.device), connection_(connection), plain_(connection) {}

  void run() {
    for (;;) {
      // Done here rather than right after StopSession's reply because it waits for the client's
      // next byte, which is also the start of the next request if the client sends no
      // close_notify.
      if (leaving_tls_) leave_tls();
      Plist request = read_plist_message(stream());
      if (!request) return;
      // A missing or non-string Request becomes an empty name, which handle answers with
      // InvalidRequest; the connection stays open.
      std::string name = request.get_string("Request").value_or("");
      Plist reply = Plist::dict();
      reply.set_string("Request", name);
      After after = handle(name, request, reply);
      if (!write_plist_message(stream(), reply)) return;
      switch (after) {
        case After::nothing:
          break;
        case After::start_tls:
          if (!start_tls()) return;
          break;
        case After::leave_tls:
          leaving_tls_ = tls_ != nullptr;
          break;
        case After::hang_up:
          return;
      }
    }
  }

 private:
  // What run does once the reply is written. Switching streams inside a handler would send the
  // reply over the wrong one.
  enum class After { nothing, start_tls, leave_tls, hang_up };

  ByteStream& stream() { return tls_ && !leaving_tls_ ? static_cast<ByteStream&>(*tls_) : plain_; }

  After handle(const std::string& name, const Plist& request, Plist& reply) {
    if (name == "QueryType") {
      reply.set_string("Type", "com.apple.mobile.lockdown");
    } else if (name == "GetValue") {
      get_value(request, reply);
    } else if (name == "SetValue" || name == "RemoveValue") {
      echo_domain_and_key(request, reply);
      reply.set_string("Error", name == "SetValue" ? "SetProhibited" : "RemoveProhibited");
    } else if (name == "Pair") {
      pair(request, reply);
    } else if (name == "ValidatePair") {
      validate_pair(request, reply);
    } else if (name == "Unpair") {
      // A request without a usable HostID gets the same reply as one that names a pairing: no
      // error.
      if (auto host_id = host_id_of(request)) device_.remove_pairing(*host_id);
    } else if (name == "StartSession") {
      return start_session(request, reply);
    } else if (name == "StopSession") {
      if (!session_id_) {
        reply.set_string("Error", "SessionInactive");
        return After::nothing;
      }
      // Only the ID is dropped here; tls_ must survive until the reply has been written through
      // it.
      session_id_.reset();
      return After::leave_tls;
    } else if (name == "StartService") {
      start_service(request, reply);
    } else if (name == "Goodbye") {
      reply.set_string("Result", "Success");
      return After::hang_up;
    } else {
      reply.set_string("Error", "InvalidRequest");
    }
    return After::nothing;
  }

  static void echo_domain_and_key(const Plist& request, Plist& reply) {
    if (auto domain = request.get_string("Domain")) reply.set_string("Domain", *domain);
    if (auto key = request.get_string("Key")) reply.set_string("Key", *key);
  }

  void get_value(const Plist& request, Plist& reply) {
    echo_domain_and_key(request, reply);
    auto value = lockdown_value(device_.config(), session_id_.has_value(), request.get_string("Domain"),
                                request.get_string("Key"));
    if (auto* error = std::get_if<std::string>(&value)) {
      reply.set_string("Error", *error);
    } else {
      reply.set("Value", std::move(std::get<Plist>(value)));
    }
  }

  static std::optional<std::string> host_id_of(const Plist& request) {
    plist_t record = request.item("PairRecord");
    if (!record || plist_get_node_type(record) != PLIST_DICT) return std::nullopt;
    return string_value(plist_dict_get_item(record, "HostID"));
  }

  void pair(const Plist& request, Plist& reply) {
    plist_t record = request.item("PairRecord");
    std::optional<Pairing> pairing;
    // Made before the pairing is stored, so that the device and the reply hold the same 64 bytes.
    std::string escrow_bag = random_bytes(64);
    if (record && plist_get_node_type(record) == PLIST_DICT) {
      // Plist frees the node it is given, and this one still belongs to the request, hence the
      // copy.
      pairing = pairing_from_request(Plist(plist_copy(record)), escrow_bag);
    }
    if (!pairing) {
      reply.set_string("Error", "InvalidPairRecord");
      return;
    }
    std::string error = device_.pair(*pairing);
    if (!error.empty()) {
      reply.set_string("Error", error);
      return;
    }
    reply.set_data("EscrowBag", escrow_bag);
  }

  void validate_pair(const Plist& request, Plist& reply) {
    auto host_id = host_id_of(request);
    if (!host_id || !device_.knows_host(*host_id)) reply.set_string("Error", "InvalidHostID");
  }

  After start_session(const Plist& request, Plist& reply) {
    if (session_id_) {
      reply.set_string("Error", "SessionActive");
      return After::nothing;
    }
    auto pairing = device_.session_pairing(request.get_string("HostID").value_or(""));
    if (auto* error = std::get_if<std::string>(&pairing)) {
      reply.set_string("Error", *error);
      return After::nothing;
    }
    // start_tls takes the device certificate from here, and start_service the host ID.
    session_pairing_ = std::get<Pairing>(pairing);
    session_id_ = random_uuid();
    reply.set_string("SessionID", *session_id_);
    reply.set_bool("EnableSessionSSL", true);
    return After::start_tls;
  }

  // Runs after the plaintext StartSession reply. A failed handshake ends the connection, and the
  // session is not counted.
  bool start_tls() {
    tls_ = TlsStream::accept(connection_, {session_pairing_.device_certificate, device_private_key_pem()},
                             ios_major_version(device_.config()));
    if (!tls_) return false;
    registry_.counters().count_session(device_.udid());
    return true;
  }

  // The client leaves TLS after StopSession, sending its close_notify first (or
  // nothing, or hanging up); what follows is plaintext again.
  void leave_tls() {
    // Looks at the next byte without taking it: 0x15 means an alert that tls_ has to consume,
    // while the 0x00 that opens a small plist's length must stay for the plaintext reader.
    auto next = connection_.peek_byte(std::nullopt);
    if (next && *next == kTlsAlertRecord) tls_->consume_close_notify();
    tls_.reset();
    leaving_tls_ = false;
  }

  void start_service(const Plist& request, Plist& reply) {
    std::string name = request.get_string("Service").value_or("");
    reply.set_string("Service", name);
    if (!session_id_) {
      reply.set_string("Error", "SessionInactive");
      return;
    }
    DeviceConfig config = device_.config();
    if (config.faults.start_service_delay.count() > 0 && !connection_.pause(config.faults.start_service_delay)) {
      return;  // the connection ended meanwhile; the write of the reply fails
    }
    // Read again because the configuration may change during the delay; the refusal and
    // availability checks go by the values that hold after it.
    config = device_.config();
    auto refused = config.faults.refused_services.find(name);
    if (refused != config.faults.refused_services.end()) {
      reply.set_string("Error", refused->second);
      return;
    }
    auto definition = registry_.service(name);
    if (!definition || (definition->available && !definition->available(config))) {
      reply.set_string("Error", "InvalidService");
      return;
    }
    // Opened before the reply names it, so the client can connect as soon as it reads the port.
    uint16_t port = registry_.open_service_port(device_, PendingService{definition, session_pairing_.host_id});
    registry_.counters().count_service(device_.udid(), name);
    reply.set_uint("Port", port);
    if (definition->tls != ServiceTls::none) reply.set_bool("EnableServiceSSL", true);
  }

  Registry& registry_;
  // A copy, whose device pointer keeps the object behind device_ alive while the connection is
  // served.
  Route route_;
  Device& device_;
  Connection& connection_;
  PlainStream plain_;
  std::unique_ptr<TlsStream> tls_;
  bool leaving_tls_ = false;
  std::optional<std::string> session_id_;
  // Meaningful only while session_id_ is set; StopSession leaves the old value behind.
  Pairing session_pairing_;
};

}  // namespace

void serve_lockdownd(Registry& registry, const Route& route, Connection& connection) {
  LockdownConnection(registry, route, connection).run();
}

}  // namespace fake_iphone
