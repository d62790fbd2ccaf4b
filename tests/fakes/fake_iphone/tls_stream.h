// The device's side of TLS on a connection: lockdownd after StartSession and
// services started with EnableServiceSSL. The device is the TLS server and presents
// the device certificate of the pairing with its own key. One thread per stream.
#pragma once

#include "fakes/fake_iphone/byte_stream.h"
#include "fakes/fake_iphone/connection.h"

#include <memory>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace fake_iphone {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TlsStream : public ByteStream {
 public:
  // Answers the client's handshake on `connection`. Devices before iOS 10 speak no
  // more than TLS 1.0, later ones up to TLS 1.2. Nullptr when the handshake fails or
  // does not finish within the connection's read time-out.
  static std::unique_ptr<TlsStream> accept(Connection& connection, const TlsIdentity& identity, int ios_major);

  ~TlsStream() override;

  bool read_exact(void* data, std::size_t size) override;
  std::optional<std::size_t> read_some(void* data, std::size_t max, std::chrono::milliseconds timeout) override;
  bool write_all(const void* data, std::size_t size) override;
  bool pause(std::chrono::milliseconds duration) override { return connection_.pause(duration); }
  void close() override { connection_.shut_down(); }

  // Takes the client's close_notify alert off the connection (sent when it leaves
  // TLS after StopSession), so what follows is read in plaintext again.
  void consume_close_notify();

 private:
  TlsStream(Connection& connection, SSL_CTX* context, SSL* ssl);

  friend struct TlsBio;
  Connection& connection_;
  SSL_CTX* context_;
  SSL* ssl_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace fake_iphone
