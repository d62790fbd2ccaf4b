// Hands a client connection to a started service's port to the service's handler,
// after the TLS handshake when the service asks for one.
#pragma once

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/registry.h"

namespace fake_iphone {

void serve_service(Registry& registry, const Route& route, Connection& connection);

}  // namespace fake_iphone
