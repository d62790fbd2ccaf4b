#pragma once
// TLS over a device service connection, as lockdown asks for it: the host presents the
// certificate and key of its pair record; the device's certificate is not checked (the pair
// record is the trust, as with every lockdown service).
#include <memory>
#include <string>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

struct HostIdentity {
  std::string certificate_pem;  // the pair record's HostCertificate
  std::string private_key_pem;  // the pair record's HostPrivateKey
};

// Reads HostCertificate and HostPrivateKey from a pair record (an XML or binary property
// list). Throws DeviceError when either is missing.
HostIdentity host_identity_from_pair_record(const std::string& pair_record);

class TlsStream final : public ByteStream {
 public:
  // Runs the client handshake on the connected fd (not owned: its owner closes it after
  // this stream is gone). Throws DeviceError when the handshake fails.
  TlsStream(NativeSocket fd, const HostIdentity& identity, Deadline deadline);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  void write(std::span<const std::uint8_t> data) override;
  std::size_t read(std::span<std::uint8_t> out, Deadline deadline) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::ios
