#include "velorin/ios/client/own/mux_stream.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velorin/ios/device_error.h"
#include "velorin/ios/error_names.h"

namespace velorin::ios {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no further detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// An OpenSSL error that the other end caused: an alert it sent, or its end of the
// connection in the middle of a record.
bool ended_by_peer(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(code);
  return reason >= SSL_AD_REASON_OFFSET || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

struct MuxStream::Tls {
  ~Tls() {
    if (ssl) {
      SSL_shutdown(ssl);  // one close_notify, no waiting for the answer
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

MuxStream MuxStream::connect(const UsbmuxDeviceEntry& device, std::uint16_t port, const std::string& what) {
  // Every device, on the cable or on the network, is reached through the multiplexer's
  // own Connect: it knows how to reach a network device (and its link-local scope), and
  // it alone holds the pairing that lets it do so.
  MuxConnection mux;
  const std::uint64_t result = mux.connect(device.device_id, port);
  if (result != usbmux_result_ok)
    throw DeviceError(result == usbmux_result_bad_device ? DeviceErrorCode::device_gone : DeviceErrorCode::other,
                      fmt::format("{}: usbmuxd refused port {} ({})", what, port,
                                  result == usbmux_result_bad_device          ? "the device is not attached"
                                  : result == usbmux_result_connection_refused ? "connection refused"
                                                                              : "error " + std::to_string(result)));
  return MuxStream(mux.release_socket());
}

MuxStream::MuxStream(DeviceSocket socket) : socket_(std::move(socket)) {}
MuxStream::~MuxStream() = default;
MuxStream::MuxStream(MuxStream&&) noexcept = default;
MuxStream& MuxStream::operator=(MuxStream&&) noexcept = default;

MuxStream::TlsStart MuxStream::start_tls(const std::string& certificate_pem, const std::string& private_key_pem,
                                         unsigned int timeout_ms, std::string& error) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) {
    error = "TLS set-up failed: " + openssl_error_text();
    return TlsStart::failed;
  }
  // Devices of every age speak to the same client: accept their older protocol versions and
  // smaller keys, as the device's own services expect.
  SSL_CTX_set_security_level(tls->ctx, 0);
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_VERSION);
  SSL_CTX_set_cipher_list(tls->ctx, "ALL:!aNULL:!eNULL:@SECLEVEL=0");
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
  // A device that is unplugged or ends a service closes the connection without TLS's
  // closing message: that is an end, not an attack (every message says its own length).
  SSL_CTX_set_options(tls->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  BIO* cert_bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  const bool usable =
      cert && key && SSL_CTX_use_certificate(tls->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(tls->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!usable) {
    error = "the pair record's host certificate or key is unusable: " + openssl_error_text();
    return TlsStart::failed;
  }
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl || SSL_set_fd(tls->ssl, static_cast<int>(socket_.native())) != 1) {
    error = "TLS set-up failed: " + openssl_error_text();
    return TlsStart::failed;
  }
  // The handshake blocks on the socket: its time limit is the socket's own for a while.
  socket_.set_io_timeout(timeout_ms);
  const int r = SSL_connect(tls->ssl);
  socket_.set_io_timeout(0);
  if (r == 1) {
    tls_ = std::move(tls);
    return TlsStart::started;
  }
  TlsStart outcome = TlsStart::ended_by_device;
  switch (SSL_get_error(tls->ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:  // the socket's time limit passed
      outcome = TlsStart::timed_out;
      error = "the device did not answer the TLS handshake in time";
      break;
    case SSL_ERROR_ZERO_RETURN: error = "the device closed the connection in the TLS handshake"; break;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        error = "the device closed the connection in the TLS handshake";
        break;
      }
      [[fallthrough]];
    default:
      // An alert the device sent, or its end of the connection, is its answer; anything
      // else went wrong on our side.
      if (!ended_by_peer(ERR_peek_error())) outcome = TlsStart::failed;
      error = "TLS handshake failed: " + openssl_error_text();
      break;
  }
  SSL_free(tls->ssl);  // no close_notify on a handshake that did not finish
  tls->ssl = nullptr;
  return outcome;
}

bool MuxStream::send_all(std::string_view bytes, std::string& error) {
  if (!tls_) return socket_.send_all(bytes, error);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(tls_->ssl, bytes.data() + done, bytes.size() - done, &n) != 1) {
      error = "TLS write failed: " + openssl_error_text();
      return false;
    }
    done += n;
  }
  return true;
}

SocketRead MuxStream::receive_some(std::span<char> out, unsigned int timeout_ms, std::size_t& got,
                                   std::string& error) {
  if (!tls_) return socket_.receive_some(out, timeout_ms, got, error);
  got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (SSL_pending(tls_->ssl) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !socket_wait_readable(socket_.native(), static_cast<unsigned int>(left.count())))
        return SocketRead::timeout;
    }
    std::size_t n = 0;
    const int r = SSL_read_ex(tls_->ssl, out.data(), out.size(), &n);
    if (r == 1) {
      got = n;
      return SocketRead::data;
    }
    switch (SSL_get_error(tls_->ssl, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: continue;  // a record that carried no data, such as a session ticket
      case SSL_ERROR_ZERO_RETURN: return SocketRead::closed;
      case SSL_ERROR_SYSCALL:
        // The connection ended under TLS: a reset, or an end OpenSSL counts as a failure.
        if (ERR_peek_error() == 0) return SocketRead::closed;
        [[fallthrough]];
      default: error = "TLS read failed: " + openssl_error_text(); return SocketRead::failed;
    }
  }
}

}  // namespace velorin::ios
