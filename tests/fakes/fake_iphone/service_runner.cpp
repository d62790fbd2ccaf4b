/*
 * Serves one client of a started service on the calling thread: it takes the device's
 * configuration, does the TLS handshake if asked for, picks the stream and runs the handler until
 * that returns. The route must carry a service.
 */
#include "fakes/fake_iphone/service_runner.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/tls_stream.h"

#include <memory>

namespace fake_iphone {

void serve_service(Registry& registry, const Route& route, Connection& connection) {
  const PendingService& service = *route.service;
  DeviceConfig config = route.device->config();
  PlainStream plain(connection);
  std::unique_ptr<TlsStream> tls;
  if (service.definition->tls != ServiceTls::none) {
    // The certificate comes from the pairing of the host recorded with the service.
    auto pairing = route.device->pairing(service.host_id);
    if (!pairing) return;  // the device was unpaired meanwhile: it hangs up
    tls = TlsStream::accept(connection, {pairing->device_certificate, device_private_key_pem()},
                            ios_major_version(config));
    if (!tls) return;
  }
  // For handshake_only the handler reads and writes the plain stream, while the TLS object stays
  // alive until it returns.
  ByteStream& stream = service.definition->tls == ServiceTls::full ? static_cast<ByteStream&>(*tls)
                                                                    : static_cast<ByteStream&>(plain);
  ServiceContext context(service.definition->name, std::move(config), route.connection, stream, registry.journal(),
                         registry.counters(), *route.device);
  service.definition->handler(context);
}

}  // namespace fake_iphone
