// The fake image signing server: a ticket for exactly the identifiers, nonce and
// digests asked for, in the answer format clients parse; error statuses for what it
// cannot sign; "Expect: 100-continue"; and clients that reach it as their HTTPS proxy.

#include "fakes/fake_iphone/image_signing.h"
#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/signing_server.h"
#include "fakes/tests/fake_iphone_clients.h"

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using fake_iphone::Plist;
using fake_iphone::SigningServer;
using testing::HasSubstr;
using testing::StartsWith;
using namespace fake_iphone_test;

const char kPath[] = "/TSS/controller?action=2";
const std::string kSuccess = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=";

Plist signing_request(uint64_t ecid, const std::string& nonce) {
  Plist request = Plist::dict();
  request.set_bool("@ApImg4Ticket", true);
  request.set_string("@HostPlatformInfo", "mac");
  request.set_uint("ApECID", ecid);
  request.set_uint("ApChipID", 0x8120);
  request.set_uint("ApBoardID", 0x0e);
  request.set_uint("ApSecurityDomain", 1);
  request.set_data("ApNonce", nonce);
  Plist image = Plist::dict();
  image.set_data("Digest", std::string(48, 'd'));
  image.set_bool("Trusted", true);
  request.set("PersonalizedDMG", std::move(image));
  Plist cache = Plist::dict();
  cache.set_data("Digest", std::string(48, 't'));
  request.set("LoadableTrustCache", std::move(cache));
  Plist unsigned_entry = Plist::dict();  // nothing to sign: no digest
  unsigned_entry.set_bool("Trusted", false);
  request.set("Ap,OSLongVersion", std::move(unsigned_entry));
  return request;
}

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
  EXPECT_EQ(ticket->nonce, "nonce-1");
  EXPECT_EQ(ticket->digests, (std::map<std::string, std::string>{{"LoadableTrustCache", std::string(48, 't')},
                                                                 {"PersonalizedDMG", std::string(48, 'd')}}));
  // Under another key it is no ticket at all.
  auto raw = Plist::parse(reply.body.substr(kSuccess.size())).get_data("ApImg4Ticket");
  EXPECT_FALSE(fake_iphone::decode_ticket(*raw, "another key"));

  // A client that waits for "100 Continue" before it sends the body gets it.
  std::string body = signing_request(0x5678, "nonce-2").to_xml();
  int fd = connect_loopback(port_of(server.address()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, std::string("POST ") + kPath +
                                 " HTTP/1.1\r\nHost: gs.apple.com\r\nExpect: 100-continue\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string go_on;
  ASSERT_TRUE(read_exactly(fd, go_on, 25, std::chrono::seconds(5)));
  EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_bytes(fd, body));
  std::string answer = read_until_closed(fd);
  close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto second = ticket_in(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ecid, 0x5678u);

  ASSERT_EQ(server.issued().size(), 2u);
  EXPECT_EQ(server.issued()[1].nonce, "nonce-2");
  EXPECT_EQ(server.counters().tickets, 2);
}

TEST(FakeSigningServer, AnswersWhatItCannotSignWithAnErrorStatus) {
  SigningServer server;
  uint16_t port = port_of(server.address());
  Plist no_ticket = signing_request(1, "n");
  no_ticket.set_bool("@ApImg4Ticket", false);
  Plist no_nonce = signing_request(1, "n");
  no_nonce.remove("ApNonce");
  Plist nothing_to_sign = signing_request(1, "n");
  nothing_to_sign.remove("PersonalizedDMG");
  nothing_to_sign.remove("LoadableTrustCache");
  struct Case {
    const char* what;
    std::string body;
    const char* status;
  };
  const Case cases[] = {
      {"not a property list", "hello", "STATUS=100&MESSAGE=The request is not a property list."},
      {"no ticket asked for", no_ticket.to_xml(), "STATUS=100&MESSAGE=The request asks for no ApImg4Ticket."},
      {"no nonce", no_nonce.to_xml(), "STATUS=100&MESSAGE=The request lacks ApNonce."},
      {"nothing to sign", nothing_to_sign.to_xml(), "STATUS=100&MESSAGE=The request names no component with a Digest."},
  };
  for (const auto& c : cases) {
    HttpReply reply = http_post(port, kPath, c.body);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.status) << c.what;
  }
  server.set_refusing(true);
  EXPECT_EQ(http_post(port, kPath, signing_request(1, "n").to_xml()).body,
            "STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
  EXPECT_EQ(server.counters().tickets, 0);
  EXPECT_EQ(server.counters().refused, 5);

  EXPECT_EQ(http_post(port, "/other", "x").status, 404);
  int fd = connect_loopback(port);
  ASSERT_TRUE(send_bytes(fd, "GET /TSS/controller HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(read_until_closed(fd), StartsWith("HTTP/1.1 405"));
  close(fd);
  fd = connect_loopback(port);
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
  ASSERT_TRUE(read_exactly(fd, established, 39, std::chrono::seconds(5)));
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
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
  for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);

  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto ticket = ticket_in(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(ticket) << answer;
  EXPECT_EQ(ticket->nonce, "proxied");
  EXPECT_EQ(server.counters().tunnels, 1);
}

}  // namespace
