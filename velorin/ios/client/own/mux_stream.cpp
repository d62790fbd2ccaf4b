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
  if (device.connection_type == "Network") {
    std::optional<std::string> host = network_address_host(device.network_address);
    if (!host) throw DeviceError(fmt::format("{}: the device's network address is unusable", what));
    std::string error;
    std::optional<DeviceSocket> socket = DeviceSocket::connect_tcp(*host, port, error);
    if (!socket) throw DeviceError(fmt::format("{}: {} port {}: {}", what, *host, port, error));
    return MuxStream(std::move(*socket));
  }
  MuxConnection mux;
  const std::uint64_t result = mux.connect(device.device_id, port);
  if (result != usbmux_result_ok)
    throw DeviceError(result == usbmux_result_bad_device ? DeviceErrorCode::device_gone : DeviceErrorCode::other,
                      fmt::format("{}: usbmuxd refused port {} ({})", what, port,
                                  result == usbmux_result_connection_refused ? "connection refused"
                                                                             : "error " + std::to_string(result)));
  return MuxStream(mux.release_socket());
}

MuxStream::MuxStream(DeviceSocket socket) : socket_(std::move(socket)) {}
MuxStream::~MuxStream() = default;
MuxStream::MuxStream(MuxStream&&) noexcept = default;
MuxStream& MuxStream::operator=(MuxStream&&) noexcept = default;

bool MuxStream::start_tls(const std::string& certificate_pem, const std::string& private_key_pem,
                          unsigned int timeout_ms, std::string& error) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) {
    error = "TLS set-up failed: " + openssl_error_text();
    return false;
  }
  // Devices of every age speak to the same client: accept their older protocol versions and
  // smaller keys, as the device's own services expect.
  SSL_CTX_set_security_level(tls->ctx, 0);
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_VERSION);
  SSL_CTX_set_cipher_list(tls->ctx, "ALL:!aNULL:!eNULL:@SECLEVEL=0");
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);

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
    return false;
  }
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl || SSL_set_fd(tls->ssl, static_cast<int>(socket_.native())) != 1) {
    error = "TLS set-up failed: " + openssl_error_text();
    return false;
  }
  // The handshake blocks on the socket: its time limit is the socket's own for a while.
  socket_.set_io_timeout(timeout_ms);
  const int r = SSL_connect(tls->ssl);
  socket_.set_io_timeout(0);
  if (r != 1) {
    const int reason = SSL_get_error(tls->ssl, r);
    error = reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? "the device closed the connection or did not answer"
                                                                  : openssl_error_text();
    SSL_free(tls->ssl);  // no close_notify on a handshake that did not finish
    tls->ssl = nullptr;
    return false;
  }
  tls_ = std::move(tls);
  return true;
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
        if (ERR_peek_error() == 0) return SocketRead::closed;
        [[fallthrough]];
      default: error = "TLS read failed: " + openssl_error_text(); return SocketRead::failed;
    }
  }
}

}  // namespace velorin::ios
