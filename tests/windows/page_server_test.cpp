// The loopback server that gives the WebView2 window its page: which requests get a file,
// what every answer carries, and a real request over a socket.
#include "velorin/platform/windows/page_server.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <fstream>

#include "support/temp_dir.h"

namespace velorin::platform::windows {
namespace {

constexpr const char* TOKEN = "5ecret5ecret5ecret5ecret5ecret00";
// Only a number to compare with the Host header: the tests that go through ask() open no socket.
constexpr std::uint16_t PORT = 50123;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "static" / "js");
    write("static/index.html", "<!doctype html><title>Velorin</title>");
    write("static/js/main.js", "export const a = 1;");
    // Lies one level above the served folder, so the targets that climb out of it point at a file
    // that does exist. A 404 for them means a refusal and not just a missing file.
    write("secret.txt", "outside the static folder");
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  std::filesystem::path static_dir() const { return dir_.path() / "static"; }

  // Builds a bare request head and passes it straight to answer_page_request. The default host is
  // the one the server accepts, so a test that leaves it out sees only the effect of the method
  // and target.
  PageAnswer ask(const std::string& method, const std::string& target,
                 const std::string& host = "127.0.0.1:" + std::to_string(PORT)) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
    return answer_page_request(head, static_dir(), TOKEN, PORT);
  }

  tests::TempDir dir_;
};

TEST_F(PageServerTest, ServesTheStaticFilesUnderTheSecretPathOnly) {
  const std::string root = std::string("/") + TOKEN + "/";
  struct Case {
    std::string method, target;
    int status;
    std::string type;
  };
  // The bare root gives the index page, and a query or fragment is dropped before the file is
  // looked up. Escapes are decoded first: %6D is "m", so js/%6Dain.js finds main.js, while %2E%2E
  // becomes ".." and is refused like the plain form, as are backslashes and a NUL. A wrong token,
  // a token without its closing slash and an absolute URL get the same 404 as a missing file, so
  // the answer does not tell them apart. Methods that would write get 405.
  for (const Case& c : std::vector<Case>{
           {"GET", root + "index.html", 200, "text/html; charset=utf-8"},
           {"GET", root, 200, "text/html; charset=utf-8"},
           {"GET", root + "js/main.js?v=2#x", 200, "text/javascript; charset=utf-8"},
           {"GET", root + "js/%6Dain.js", 200, "text/javascript; charset=utf-8"},
           {"GET", root + "missing.js", 404, ""},
           {"GET", root + "../secret.txt", 404, ""},
           {"GET", root + "js/%2E%2E/%2E%2E/secret.txt", 404, ""},
           {"GET", root + "js\\..\\..\\secret.txt", 404, ""},
           {"GET", root + "%00index.html", 404, ""},
           {"GET", "/index.html", 404, ""},
           {"GET", "/ffffffffffffffffffffffffffffffff/index.html", 404, ""},
           {"GET", std::string("/") + TOKEN, 404, ""},
           {"GET", "http://127.0.0.1/" + std::string(TOKEN) + "/index.html", 404, ""},
           {"POST", root + "index.html", 405, ""},
           {"PUT", root + "index.html", 405, ""},
       }) {
    PageAnswer answer = ask(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.content_type, c.type) << c.target;
  }
  EXPECT_EQ(ask("GET", root + "index.html").body, "<!doctype html><title>Velorin</title>");
  PageAnswer head = ask("HEAD", root + "index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD still announces the length that GET would send: the index page written in SetUp is 37
  // bytes long.
  EXPECT_EQ(head.content_length, 37u);
}

TEST_F(PageServerTest, AnswersOnlyRequestsMadeForItsOwnName) {
  const std::string page = std::string("/") + TOKEN + "/index.html";
  // The Host must be the literal address with the port. The name localhost, a missing port,
  // another port and an empty value are all refused, even though the path holds the right token.
  for (const std::string host : {"evil.example:50123", "localhost:50123", "127.0.0.1", "127.0.0.1:8080", ""}) {
    EXPECT_EQ(ask("GET", page, host).status, 403) << host;
  }
  // A second Host header spoils the request although the first one is right.
  std::string two_hosts = "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1:50123\r\nHost: evil.example\r\n\r\n";
  EXPECT_EQ(answer_page_request(two_hosts, static_dir(), TOKEN, PORT).status, 403);
  EXPECT_EQ(answer_page_request("garbage\r\n\r\n", static_dir(), TOKEN, PORT).status, 400);
  EXPECT_EQ(answer_page_request("GET " + page + " HTTP/2\r\n\r\n", static_dir(), TOKEN, PORT).status, 400);
}

TEST_F(PageServerTest, EveryAnswerCarriesThePolicyAndKeepsTheSecretPathToItself) {
  const std::string policy = "default-src 'self'; img-src 'self' https://tile.openstreetmap.org";
  // One answer is a served page and the other a 404, since errors must carry the headers as well.
  // Each search includes the line breaks on both sides, so it matches a whole header line. The
  // referrer policy matters because the page's own address contains the token, which would
  // otherwise go along with requests to the tile server.
  for (const PageAnswer& answer : {ask("GET", std::string("/") + TOKEN + "/index.html"), ask("GET", "/nothing")}) {
    std::string text = page_response_text(answer, policy);
    EXPECT_NE(text.find("\r\nContent-Security-Policy: " + policy + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  }
}

// Sends one request to the server and gives the whole response.
std::string fetch(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string response;
  std::error_code ec;
  // Reads until the server closes the connection, which asio reports as an error (end of file).
  // The error code takes that in place of an exception, and the text read so far is kept.
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

TEST_F(PageServerTest, ServesOverLoopbackAndKeepsItsPortForTheNextRun) {
  const auto port_file = dir_ / "webview" / "page-port";
  std::uint16_t first_port = 0;
  {
    // The block ends this server's life, which frees the port before the next one asks for it. The
    // port number outlives it in port_file.
    PageServer server(static_dir(), "default-src 'self'", TOKEN, port_file);
    first_port = server.port();
    ASSERT_NE(first_port, 0);
    EXPECT_EQ(server.url("index.html"),
              "http://127.0.0.1:" + std::to_string(first_port) + "/" + TOKEN + "/index.html");
    std::string response = fetch(first_port, "GET /" + std::string(TOKEN) + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(first_port) + "\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\n\r\n<!doctype html><title>Velorin</title>"), std::string::npos);
  }
  // The same origin next time, so the page's storage stays.
  PageServer again(static_dir(), "default-src 'self'", TOKEN, port_file);
  EXPECT_EQ(again.port(), first_port);
  // While it is taken, another run gets a port of its own.
  PageServer other(static_dir(), "default-src 'self'", TOKEN, port_file);
  // `again` is still alive here and holds the remembered port, so `other` cannot bind it and has
  // to fall back.
  EXPECT_NE(other.port(), first_port);
}

}  // namespace
}  // namespace velorin::platform::windows
