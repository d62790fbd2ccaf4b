// The fake image signing server: a ticket for exactly the identifiers, nonce and
// digests asked for, in the answer format clients parse; Apple's status 94 for a
// request without the device's conditions, its "Ap,*" identifiers or the flags the
// manifest's rules set on its parts, and status 100 for one it cannot read;
// "Expect: 100-continue"; and clients that reach it as their HTTPS proxy.

#include "fakes/fake_iphone/image_signing.h"
#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/signing_server.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

using fake_iphone::Plist;
using fake_iphone::SigningServer;
using testing::HasSubstr;
using testing::StartsWith;
using namespace fake_iphone_test;

// Posts property lists to a signing server on the loopback interface and checks the ticket or the
// refusal that comes back. One builder makes a request the server accepts, and the refusal cases
// change it in one respect at a time. Successful answers are decoded back into a ticket, so that
// its fields can be compared with the request. Signing refusals arrive with HTTP status 200 and
// their own status in the body, while faults in the HTTP request itself get an HTTP error. The
// server's lists and counters grow through a test, so the expected counts depend on the order of
// requests.
const char kPath[] = "/TSS/controller?action=2";
// The ticket's property list follows directly after this prefix, so its length is also the offset
// at which parsing starts.
const std::string kSuccess = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=";

// The ECID and the nonce are parameters so that tests can tell which request a ticket answers.
Plist signing_request(uint64_t ecid, const std::string& nonce) {
  Plist request = Plist::dict();
  request.set_bool("@ApImg4Ticket", true);
  request.set_string("@HostPlatformInfo", "mac");
  request.set_uint("ApECID", ecid);
  // This chip has to come with Ap,SikaFuse; the refusal test drops that field and gets status 94,
  // while 0x8110 is accepted without it.
  request.set_uint("ApChipID", 0x8120);
  request.set_uint("ApBoardID", 0x0e);
  request.set_uint("ApSecurityDomain", 1);
  request.set_bool("ApProductionMode", true);
  request.set_bool("ApSecurityMode", true);
  request.set_uint("Ap,SikaFuse", 0);
  request.set_data("ApNonce", nonce);
  Plist image = Plist::dict();
  // The two parts use different filler letters, 'd' and 't', so digests assigned to the wrong part
  // would show.
  image.set_data("Digest", std::string(48, 'd'));
  image.set_bool("EPRO", true);
  image.set_bool("ESEC", true);
  image.set_bool("Trusted", true);
  request.set("PersonalizedDMG", std::move(image));
  Plist cache = Plist::dict();
  cache.set_data("Digest", std::string(48, 't'));
  cache.set_bool("EPRO", true);
  cache.set_bool("ESEC", true);
  request.set("LoadableTrustCache", std::move(cache));
  Plist unsigned_entry = Plist::dict();  // nothing to sign: no digest
  unsigned_entry.set_bool("Trusted", false);
  request.set("Ap,OSLongVersion", std::move(unsigned_entry));
  return request;
}

// Gives nullopt for a body without the success prefix, for one without ticket data and for a
// ticket that does not decode under the default key. A body shorter than the prefix fails the
// comparison, so the substr after it stays in range.
std::optional<fake_iphone::PersonalizationTicket> ticket_in(const std::string& body) {
  if (body.compare(0, kSuccess.size(), kSuccess) != 0) return std::nullopt;
  auto ticket = Plist::parse(body.substr(kSuccess.size())).get_data("ApImg4Ticket");
  if (!ticket) return std::nullopt;
  return fake_iphone::decode_ticket(*ticket, fake_iphone::kDefaultSigningKey);
}

TEST(FakeSigningServer, IssuesATicketForExactlyWhatItWasAskedFor) {
  SigningServer server;
  HttpReply reply = http_post(port_of(server.address()), kPath, signing_request(0x1234, "nonce-1").to_xml());
  ASSERT_EQ(reply.status, 200);
  auto ticket = ticket_in(reply.body);
  ASSERT_TRUE(ticket) << reply.body;
  EXPECT_EQ(ticket->ecid, 0x1234u);
  EXPECT_EQ(ticket->chip_id, 0x8120u);
  EXPECT_EQ(ticket->board_id, 0x0eu);
  EXPECT_EQ(ticket->security_domain, 1u);
  EXPECT_TRUE(ticket->production_mode);
  EXPECT_TRUE(ticket->security_mode);
  // Ap,OSLongVersion also starts with "Ap," but is a part with its own dictionary, so it must not
  // appear among the identifiers.
  EXPECT_EQ(ticket->ap_identifiers, (std::map<std::string, uint64_t>{{"Ap,SikaFuse", 0}}));
  EXPECT_EQ(ticket->nonce, "nonce-1");
  // The request named three parts; the one without a digest is left out of the ticket.
  EXPECT_EQ(ticket->digests, (std::map<std::string, std::string>{{"LoadableTrustCache", std::string(48, 't')},
                                                                 {"PersonalizedDMG", std::string(48, 'd')}}));
  // Under another key it is no ticket at all.
  auto raw = Plist::parse(reply.body.substr(kSuccess.size())).get_data("ApImg4Ticket");
  EXPECT_FALSE(fake_iphone::decode_ticket(*raw, "another key"));

  // A client that waits for "100 Continue" before it sends the body gets it.
  std::string body = signing_request(0x5678, "nonce-2").to_xml();
  // A raw socket is used because the test must see the interim answer before it sends the body.
  int fd = connect_loopback(port_of(server.address()));
  ASSERT_GE(fd, 0);
  // Only the headers go out here, with the length of a body that follows later.
  ASSERT_TRUE(send_bytes(fd, std::string("POST ") + kPath +
                                 " HTTP/1.1\r\nHost: gs.apple.com\r\nExpect: 100-continue\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string go_on;
  // The interim answer is 21 characters plus two line ends, 25 bytes in all. Reading no more
  // leaves the final answer in the socket.
  ASSERT_TRUE(read_exactly(fd, go_on, 25, std::chrono::seconds(5)));
  EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_bytes(fd, body));
  std::string answer = read_until_closed(fd);
  close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Adding 4 skips the blank line that ends the headers, so only the body is parsed.
  auto second = ticket_in(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ecid, 0x5678u);

  ASSERT_EQ(server.issued().size(), 2u);
  EXPECT_EQ(server.issued()[1].nonce, "nonce-2");
  EXPECT_EQ(server.counters().tickets, 2);
}

// Plist edits of the good request, one per refusal.
Plist changed(const std::function<void(Plist&)>& change) {
  // Each call starts from a fresh accepted request, so the changes of one case never reach
  // another.
  Plist request = signing_request(1, "n");
  change(request);
  return request;
}

// An empty value removes the flag, while true or false sets it; the server tells a missing flag
// from a false one.
void set_part_flag(Plist& request, const char* part, const char* flag, std::optional<bool> value) {
  // The entry is edited as a copy because the original node still belongs to the request; setting
  // it at the end replaces the old part.
  Plist entry(plist_copy(request.item(part)));
  if (value) {
    entry.set_bool(flag, *value);
  } else {
    entry.remove(flag);
  }
  request.set(part, std::move(entry));
}

TEST(FakeSigningServer, RefusesWhatAppleRefusesWithItsStatus) {
  SigningServer server;
  uint16_t port = port_of(server.address());
  // All refusals with status 94 carry this same text, so the cause can only be told from the
  // server's own list of refusals.
  const std::string not_eligible = "STATUS=94&MESSAGE=This device isn't eligible for the requested build.";
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
    // An empty reason matches any text, so the status 100 cases are judged by their answer alone.
    const char* reason;
  };
  const Case cases[] = {
      {"not a property list", "hello", "STATUS=100&MESSAGE=The request is not a property list.", ""},
      {"no ticket asked for", changed([](Plist& r) { r.set_bool("@ApImg4Ticket", false); }).to_xml(),
       "STATUS=100&MESSAGE=The request asks for no ApImg4Ticket.", ""},
      {"no nonce", changed([](Plist& r) { r.remove("ApNonce"); }).to_xml(),
       "STATUS=100&MESSAGE=The request lacks ApNonce.", ""},
      {"nothing to sign",
       changed([](Plist& r) {
         // With both parts gone, Ap,OSLongVersion is still there but has no digest, so nothing is
         // left to sign.
         r.remove("PersonalizedDMG");
         r.remove("LoadableTrustCache");
       }).to_xml(),
       "STATUS=100&MESSAGE=The request names no component with a Digest.", ""},
      // A client that copies a current manifest's parts without applying its rules.
      {"parts without EPRO and ESEC",
       changed([](Plist& r) {
         for (const char* part : {"PersonalizedDMG", "LoadableTrustCache"}) {
           set_part_flag(r, part, "EPRO", std::nullopt);
           set_part_flag(r, part, "ESEC", std::nullopt);
         }
       }).to_xml(),
       not_eligible, "carries no EPRO (the rules set it true)"},
      // A client that reads the missing literals as false.
      {"an ESEC of false on a secure device",
       changed([](Plist& r) { set_part_flag(r, "PersonalizedDMG", "ESEC", false); }).to_xml(), not_eligible,
       "PersonalizedDMG carries ESEC false where the rules set true"},
      {"without the device's Ap,SikaFuse", changed([](Plist& r) { r.remove("Ap,SikaFuse"); }).to_xml(), not_eligible,
       "lacks the device's Ap,SikaFuse"},
      {"without the device's production mode", changed([](Plist& r) { r.remove("ApProductionMode"); }).to_xml(),
       not_eligible, "ApProductionMode and ApSecurityMode"},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = http_post(port, kPath, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
    ++refused;
    // The count is asserted first, so the last entry exists and belongs to this case, not to an
    // earlier one.
    ASSERT_EQ(server.refusals().size(), static_cast<std::size_t>(refused));
    EXPECT_THAT(server.refusals().back(), HasSubstr(c.reason));
  }
  // An older chip reports no Ap,SikaFuse and needs none; a device in development mode
  // takes parts flagged for it.
  EXPECT_THAT(http_post(port, kPath, changed([](Plist& r) {
                                       // The same missing field was refused for chip 0x8120 in the
                                       // table above; only the chip number makes the difference.
                                       r.set_uint("ApChipID", 0x8110);
                                       r.remove("Ap,SikaFuse");
                                     }).to_xml())
                  .body,
              StartsWith(kSuccess));
  EXPECT_THAT(http_post(port, kPath, changed([](Plist& r) {
                                       // EPRO has to follow the device's production mode, so it is
                                       // false on both parts here. ESEC stays true because the
                                       // security mode was not changed.
                                       r.set_bool("ApProductionMode", false);
                                       set_part_flag(r, "PersonalizedDMG", "EPRO", false);
                                       set_part_flag(r, "LoadableTrustCache", "EPRO", false);
                                     }).to_xml())
                  .body,
              StartsWith(kSuccess));

  // From here on even the unchanged good request is refused, with the usual status 94.
  server.set_refusing(true);
  EXPECT_EQ(http_post(port, kPath, signing_request(1, "n").to_xml()).body, not_eligible);
  // The two tickets are the older chip and the development mode device.
  EXPECT_EQ(server.counters().tickets, 2);
  // The table's eight refusals and the one just forced make nine.
  EXPECT_EQ(server.counters().refused, refused + 1);

  EXPECT_EQ(http_post(port, "/other", "x").status, 404);
  int fd = connect_loopback(port);
  // The path is a known one, so the wrong method gives 405 and not 404.
  ASSERT_TRUE(send_bytes(fd, "GET /TSS/controller HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(read_until_closed(fd), StartsWith("HTTP/1.1 405"));
  close(fd);
  fd = connect_loopback(port);
  // A POST without a Content-Length gives no way to tell where its body ends, hence 411.
  ASSERT_TRUE(send_bytes(fd, "POST /TSS/controller HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(read_until_closed(fd), StartsWith("HTTP/1.1 411"));
  close(fd);
}

TEST(FakeSigningServer, ServesClientsThatReachItAsTheirHttpsProxy) {
  SigningServer server;
  int fd = connect_loopback(port_of(server.address()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, "CONNECT gs.apple.com:443 HTTP/1.1\r\nHost: gs.apple.com:443\r\n\r\n"));
  std::string established;
  // The reply is 35 characters plus two line ends, 39 bytes. Reading past it would take bytes that
  // belong to the TLS handshake on the same socket.
  ASSERT_TRUE(read_exactly(fd, established, 39, std::chrono::seconds(5)));
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");

  // The context keeps OpenSSL's client default of not verifying the peer, so the handshake does
  // not depend on who issued the server's certificate.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed separately
  // after SSL_free.
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "gs.apple.com");
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string body = signing_request(0x42, "proxied").to_xml();
  std::string request = std::string("POST ") + kPath +
                        " HTTP/1.1\r\nHost: gs.apple.com\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string answer;
  char buffer[4096];
  // Reads until SSL_read returns zero or an error, so the answer is complete only once the server
  // ends the connection.
  for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);

  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto ticket = ticket_in(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(ticket) << answer;
  // The nonce shows that the request inside the tunnel reached the signing code itself.
  EXPECT_EQ(ticket->nonce, "proxied");
  EXPECT_EQ(server.counters().tunnels, 1);
}

}  // namespace
