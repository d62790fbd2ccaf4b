// A fake of Apple's image signing server (TSS) on 127.0.0.1, for personalized
// developer disk images. A client POSTs an XML plist to /TSS/controller?action=2 (any
// query) as it would to Apple's:
//   {"@ApImg4Ticket": true, "ApECID": <uint>, "ApChipID": <uint>, "ApBoardID": <uint>,
//    "ApNonce": <data>, "ApSecurityDomain": <uint>, "ApProductionMode": true,
//    "ApSecurityMode": true, "Ap,SikaFuse": <uint>, ...,
//    "PersonalizedDMG": {"Digest": <data>, "EPRO": true, "ESEC": true, "Trusted": true, ...},
//    "LoadableTrustCache": {"Digest": <data>, "EPRO": true, "ESEC": true, ...}}
// and the body of the 200 answer is
//   STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<XML plist {"ApImg4Ticket": <data>, ...}>
// with a ticket (image_signing.h) for exactly the identifiers, nonce and digests asked
// for. It is as strict as Apple's (signing_request.h): without the device's conditions,
// its "Ap,*" identifiers or the flags the manifest's RestoreRequestRules set on every
// part, the answer is STATUS=94&MESSAGE=This device isn't eligible for the requested
// build. (also while refusing everything), and STATUS=100 with what is wrong for a
// request it cannot read; neither has a REQUEST_STRING. "Expect: 100-continue" is honoured.
//
// Clients that only know Apple's address (go-ios) reach it as their HTTP proxy: it
// answers CONNECT to any host with 200, then serves the same over TLS with a
// self-signed certificate (such clients do not verify it). It forwards nothing.
//
// Thread-safe; it serves on threads of its own until stop() or destruction.
#pragma once

#include "fakes/fake_iphone/image_signing.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fake_iphone {

struct SigningServerOptions {
  // Where it listens ("127.0.0.1:0": a free port on loopback).
  std::string address = "127.0.0.1:0";
  // The key tickets are made with; the fake devices checking them need the same.
  std::string signing_key = kDefaultSigningKey;
  std::chrono::milliseconds read_timeout{10000};
};

struct SigningServerCounters {
  int requests = 0;  // signing requests answered
  int tickets = 0;   // tickets issued
  int refused = 0;   // answered with an error status
  int tunnels = 0;   // CONNECT requests (clients using it as their proxy)
};

class SigningServer {
 public:
  // Throws std::invalid_argument for a bad address, std::runtime_error when it cannot listen.
  explicit SigningServer(SigningServerOptions options = {});
  ~SigningServer();
  SigningServer(const SigningServer&) = delete;
  SigningServer& operator=(const SigningServer&) = delete;

  void stop();

  // "127.0.0.1:40123", with the port it took.
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:40123/TSS/controller?action=2"
  std::string url() const { return "http://" + address_ + "/TSS/controller?action=2"; }
  // "http://127.0.0.1:40123", for clients that take a proxy.
  std::string proxy_url() const { return "http://" + address_; }

  // While refusing, every signing request is answered STATUS=94.
  void set_refusing(bool refusing);

  SigningServerCounters counters() const;
  // What each issued ticket says, in order.
  std::vector<PersonalizationTicket> issued() const;
  // Why each refused request was refused, in order.
  std::vector<std::string> refusals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string address_;
};

}  // namespace fake_iphone
