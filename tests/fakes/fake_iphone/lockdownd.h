// lockdownd on port 62078: QueryType, GetValue, SetValue, Pair, ValidatePair,
// Unpair, StartSession (with a real TLS upgrade from the pairing's device
// certificate), StopSession, StartService and Goodbye, framed as length-prefixed
// plists. Locked and untrusted devices fail the way real ones do.
#pragma once

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/registry.h"

namespace fake_iphone {

// Serves one client connection to lockdownd until the client leaves.
void serve_lockdownd(Registry& registry, const Route& route, Connection& connection);

}  // namespace fake_iphone
