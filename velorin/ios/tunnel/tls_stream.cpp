/*
 * Runs a TLS client with OpenSSL on a non-blocking socket and offers it as a stream whose calls
 * wait up to a deadline. The constructor prepares the context, loads the host's certificate and
 * key and completes the handshake; write and read then repeat an OpenSSL call until it makes
 * progress. Between tries, Impl::wait_for turns OpenSSL's answer into a wait on the socket or an
 * exception, so handshake, write and read share one reading of failures. The socket must outlive
 * the stream, because destruction still tries to send on it.
 */
#include "velorin/ios/tunnel/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <plist/plist.h>

#include <string>

#include "velorin/ios/device_socket.h"

namespace velorin::ios {
namespace {

// Returns the earliest queued error and empties the rest of the thread's queue, so leftovers do
// not colour the next SSL_get_error.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "no further detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A missing key or a node of another type gives an empty string, which the caller treats as
// absent. The bytes are copied because the pointers belong to the tree, which is freed soon after.
std::string data_or_string(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) return {};
  uint64_t len = 0;
  if (plist_get_node_type(node) == PLIST_DATA) {
    const char* p = plist_get_data_ptr(node, &len);
    return p ? std::string(p, len) : std::string();
  }
  if (plist_get_node_type(node) == PLIST_STRING) {
    const char* p = plist_get_string_ptr(node, &len);
    return p ? std::string(p, len) : std::string();
  }
  return {};
}

}  // namespace

HostIdentity host_identity_from_pair_record(const std::string& pair_record) {
  plist_t root = nullptr;
  // The parser takes a 32-bit length. A larger record leaves root null and ends in the same error
  // as an unreadable one.
  if (pair_record.size() < 0xffffffffu) plist_from_memory(pair_record.data(), static_cast<uint32_t>(pair_record.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    throw DeviceError("the pair record is not a property list dictionary");
  }
  HostIdentity id{data_or_string(root, "HostCertificate"), data_or_string(root, "HostPrivateKey")};
  plist_free(root);
  if (id.certificate_pem.empty() || id.private_key_pem.empty())
    throw DeviceError("the pair record has no host certificate or key");
  return id;
}

struct TlsStream::Impl {
  NativeSocket fd = invalid_native_socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // Also runs when the TlsStream constructor throws, since impl_ is complete by then; ctx and ssl
  // can therefore still be null.
  ~Impl() {
    if (ssl) {
      SSL_shutdown(ssl);  // best effort: one close_notify, no waiting for the answer
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }

  // Waits as OpenSSL asks after a call that could not finish; throws on a real failure.
  bool wait_for(int ret, Deadline deadline, const char* action) {
    // Must come straight after the failed call on the same thread, because SSL_get_error also
    // looks at the thread's error queue. A false result means the deadline passed.
    int err = SSL_get_error(ssl, ret);
    // The direction comes from OpenSSL, not from the caller's action: a write may have to wait for
    // incoming data first, and a read for room to send.
    if (err == SSL_ERROR_WANT_READ) return wait_fd(fd, WaitFor::read, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return wait_fd(fd, WaitFor::write, deadline);
    if (err == SSL_ERROR_ZERO_RETURN)
      throw DeviceError(DeviceErrorCode::device_gone, "the iPhone was disconnected (it closed the TLS connection)");
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      throw DeviceError(DeviceErrorCode::device_gone,
                        std::string("the device closed the connection during TLS ") + action);
    throw DeviceError(std::string("TLS ") + action + " failed: " + openssl_error_text());
  }
};

TlsStream::TlsStream(NativeSocket fd, const HostIdentity& identity, Deadline deadline)
    : impl_(std::make_unique<Impl>()) {
  // Writing to a socket the peer has closed can raise SIGPIPE, which ends the process by default,
  // so this precedes the handshake.
  ignore_broken_pipe_signal();
  impl_->fd = fd;
  set_non_blocking(fd);

  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl_->ctx) throw DeviceError("TLS set-up failed: " + openssl_error_text());
  // Devices of every age speak to the same client: accept their older protocol versions and
  // smaller keys, as the device's own service expects.
  SSL_CTX_set_security_level(impl_->ctx, 0);
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_VERSION);
  SSL_CTX_set_cipher_list(impl_->ctx, "ALL:!aNULL:!eNULL:@SECLEVEL=0");
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_NONE, nullptr);
  // A device that goes away closes the connection without TLS's closing message: an end,
  // read as the device gone, not a TLS failure.
  SSL_CTX_set_options(impl_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  // The BIO reads the string in place. Each step tolerates a null from the one before, so the
  // frees below run on every path and a single check reports the failure.
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  if (cert_bio) BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  if (key_bio) BIO_free(key_bio);
  bool ok = cert && key && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  // The context holds its own references to both, so this drops only ours.
  if (cert) X509_free(cert);
  if (key) EVP_PKEY_free(key);
  if (!ok) throw DeviceError("the pair record's host certificate or key is unusable: " + openssl_error_text());

  impl_->ssl = SSL_new(impl_->ctx);
  if (!impl_->ssl || SSL_set_fd(impl_->ssl, static_cast<int>(fd)) != 1) throw DeviceError("TLS set-up failed: " + openssl_error_text());
  for (;;) {
    int r = SSL_connect(impl_->ssl);
    if (r == 1) break;
    if (!impl_->wait_for(r, deadline, "handshake"))
      throw DeviceError(DeviceErrorCode::timeout, "timed out in the TLS handshake with the device");
  }
}

TlsStream::~TlsStream() = default;

void TlsStream::write(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  const Deadline deadline = deadline_in(std::chrono::seconds(30));
  while (sent < data.size()) {
    std::size_t n = 0;
    // OpenSSL expects a retried write to repeat the same buffer and length; sent moves only on
    // success, so the arguments stay equal.
    int r = SSL_write_ex(impl_->ssl, data.data() + sent, data.size() - sent, &n);
    if (r == 1) {
      sent += n;
      continue;
    }
    if (!impl_->wait_for(r, deadline, "write"))
      throw DeviceError(DeviceErrorCode::timeout, "timed out writing to the device");
  }
}

std::size_t TlsStream::read(std::span<std::uint8_t> out, Deadline deadline) {
  if (out.empty()) return 0;
  for (;;) {
    std::size_t n = 0;
    // Tried before waiting, because decrypted bytes may already sit inside OpenSSL, where a wait
    // on the socket would not notice them. A result may be shorter than out.
    int r = SSL_read_ex(impl_->ssl, out.data(), out.size(), &n);
    if (r == 1) return n;
    // Zero means the deadline passed; a closed connection throws instead.
    if (!impl_->wait_for(r, deadline, "read")) return 0;
  }
}

}  // namespace velorin::ios
