/*
 * Runs the server side of a TLS session over an existing connection by giving OpenSSL a custom
 * BIO. OpenSSL's reads come back through that BIO to the connection and wait there under the
 * stream's current deadline, which is why the handshake and the reading methods set the deadline
 * before they call OpenSSL. A stream is handed out only after its handshake has succeeded. It owns
 * the OpenSSL objects but merely borrows the connection, which must outlive it.
 */
#include "fakes/fake_iphone/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>

namespace fake_iphone {

// Socket I/O for OpenSSL through the connection, so reads honour its deadlines and
// shut-down, and writes never raise SIGPIPE in the process that hosts the fake.
struct TlsBio {
  static TlsStream* stream(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    // All or nothing: a failed send sets no retry flag, so OpenSSL takes it as fatal.
    return stream(bio)->connection_.send_all(data, static_cast<std::size_t>(size)) ? size : -1;
  }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream* self = stream(bio);
    switch (self->connection_.wait_readable(self->deadline_)) {
      case Connection::Wait::timed_out:
        // Retryable, like a non-blocking socket with nothing to read yet.
        BIO_set_retry_read(bio);
        return -1;
      case Connection::Wait::closed:
        return 0;
      case Connection::Wait::readable:
        break;
    }
    long got = self->connection_.receive(data, static_cast<std::size_t>(size));
    return got < 0 ? -1 : static_cast<int>(got);
  }

  // OpenSSL flushes during the handshake and fails if that is refused. write() holds nothing back,
  // so reporting success is enough.
  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* bio) {
    // OpenSSL refuses I/O on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    // Built on first use and shared by all streams, so no stream frees it.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fake iPhone connection");
      BIO_meth_set_write(m, &TlsBio::write);
      BIO_meth_set_read(m, &TlsBio::read);
      BIO_meth_set_ctrl(m, &TlsBio::control);
      BIO_meth_set_create(m, &TlsBio::create);
      return m;
    }();
    return method;
  }
};

namespace {

// Returning 1 overrides the result of the chain check, so self-signed and expired certificates
// pass too.
int accept_any_client_certificate(int, X509_STORE_CTX*) { return 1; }

bool load_identity(SSL_CTX* context, const TlsIdentity& identity) {
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // The certificate goes first, so that OpenSSL rejects a key that does not match it. The context
  // takes references of its own, so both objects are freed below whether this succeeds or not.
  bool ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

TlsStream::TlsStream(Connection& connection, SSL_CTX* context, SSL* ssl)
    : connection_(connection), context_(context), ssl_(ssl) {}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

std::unique_ptr<TlsStream> TlsStream::accept(Connection& connection, const TlsIdentity& identity, int ios_major) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  // Pairing certificates of older hosts are signed with SHA-1 and old devices speak
  // TLS 1.0: the device accepts what its clients bring.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  // iOS 9 gets exactly TLS 1.0; 10 and later, and also 0 or less, get up to TLS 1.2.
  SSL_CTX_set_max_proto_version(context, ios_major > 0 && ios_major < 10 ? TLS1_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  // The device asks for the host's certificate; hosts present their host or root one.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &accept_any_client_certificate);
  if (!load_identity(context, identity)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL* ssl = SSL_new(context);
  if (!ssl) {
    SSL_CTX_free(context);
    return nullptr;
  }
  // The stream owns context and ssl from here on, so the returns below need not free them.
  std::unique_ptr<TlsStream> stream(new TlsStream(connection, context, ssl));
  BIO* bio = BIO_new(TlsBio::method());
  // TlsBio finds its stream through this pointer, so it must be set before the handshake does any
  // I/O.
  BIO_set_data(bio, stream.get());
  // One BIO serves both directions. ssl takes over its single reference, and SSL_free() releases
  // it.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);

  // One deadline covers the whole handshake; a read that runs past it makes SSL_accept() fail, and
  // there is no retry.
  stream->deadline_ = Clock::now() + connection.read_timeout();
  int result = SSL_accept(ssl);
  // The error queue belongs to the thread, and an entry left in it would mislead a later
  // SSL_get_error().
  ERR_clear_error();
  if (result != 1) return nullptr;
  return stream;
}

bool TlsStream::read_exact(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  deadline_ = std::nullopt;  // no limit until the first byte
  while (size > 0) {
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int got = SSL_read(ssl_, bytes, chunk);
    if (got <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
    // Renewed after each chunk, so it limits the gap between chunks and not the whole read.
    deadline_ = Clock::now() + connection_.read_timeout();
  }
  return true;
}

// Data gives its byte count, a time-out nullopt, and an ended or failed stream 0.
std::optional<std::size_t> TlsStream::read_some(void* data, std::size_t max, std::chrono::milliseconds timeout) {
  deadline_ = Clock::now() + timeout;
  int got = SSL_read(ssl_, data, max > INT_MAX ? INT_MAX : static_cast<int>(max));
  if (got > 0) return static_cast<std::size_t>(got);
  // Must come before ERR_clear_error(), because SSL_get_error() also looks at the queue. WANT_READ
  // stems from the retry flag that TlsBio::read sets on a time-out.
  bool timed_out = SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  if (timed_out) return std::nullopt;
  return 0;
}

bool TlsStream::write_all(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // OpenSSL takes an int length, so INT_MAX + 5 bytes go out as chunks of INT_MAX and 5.
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int sent = SSL_write(ssl_, bytes, chunk);
    if (sent <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void TlsStream::consume_close_notify() {
  deadline_ = Clock::now() + connection_.read_timeout();
  char ignored[64];
  // Application data ahead of the alert is dropped. The loop ends at the alert, an error or the
  // deadline. By default OpenSSL reads no further than the current record, so plaintext behind the
  // alert stays in the connection.
  while (SSL_read(ssl_, ignored, sizeof ignored) > 0) {
  }
  ERR_clear_error();
}

}  // namespace fake_iphone
