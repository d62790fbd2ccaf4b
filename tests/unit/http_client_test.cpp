/*
 * Drives get_json and the percent-encoding helpers against a fake web server. The fixture gives
 * each of its tests a fresh server: a test first sets how one service replies or fails, then
 * fetches a path under that service, then checks the parsed JSON, the error text or the requests
 * the server recorded. The connection test stands outside the fixture because it builds its server
 * with another setting and works on idle connections, which outlive a single get_json call.
 */
#include "velorin/base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_web/fake_web.h"
#include "velorin/base/json_text.h"

namespace velorin::http {
namespace {

using fake_web::Failure;
using fake_web::Service;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  GetOptions options(std::chrono::milliseconds timeout = 3000ms) {
    GetOptions o;
    o.headers = {{"User-Agent", "Velorin-Test/1"}, {"Accept", "application/json"}};
    o.no_progress_timeout = timeout;
    return o;
  }
  // Turns a failed fetch into its text so that tests can compare whole messages. Only RequestError
  // is caught, so an exception of another type still fails the test, and "no error" stands for a
  // fetch that succeeded.
  std::string error_of(const std::string& url, const GetOptions& o) {
    try {
      get_json(url, o);
    } catch (const RequestError& e) {
      return e.what();
    }
    return "no error";
  }
  fake_web::FakeWebServer fake;
};

TEST_F(HttpClientTest, SendsTheHeadersAndParsesTheReply) {
  json reply = get_json(fake.base_url() + "/raw/x?a=1", options());
  EXPECT_EQ(reply, (json{{"ok", true}}));
  auto requests = fake.requests(Service::raw);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Velorin-Test/1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].target, "/raw/x?a=1");
  EXPECT_THAT(requests[0].header("Accept-Encoding"), ::testing::HasSubstr("gzip"));  // the reply came compressed
}

TEST_F(HttpClientTest, FollowsRedirects) {
  json reply = get_json(fake.base_url() + "/redirect/here", options());
  EXPECT_EQ(reply, (json{{"ok", true}}));
  // One hit on each service shows a single hop: the redirect was asked for once and its target
  // once.
  EXPECT_EQ(fake.count(Service::redirect), 1u);
  EXPECT_EQ(fake.count(Service::raw), 1u);
}

TEST_F(HttpClientTest, ReadsNonAsciiText) {
  fake.reply(Service::raw, json{{"name", "Zürich – 東京"}});
  EXPECT_EQ(get_json(fake.base_url() + "/raw/", options())["name"], "Zürich – 東京");
}

TEST_F(HttpClientTest, FailuresCarryAReadableDescription) {
  fake.fail(Service::raw, Failure::status_500);
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", options()), "HTTP status 500");
  fake.fail(Service::raw, Failure::not_json);
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", options()), "the reply is not JSON");
  // No failure is set for this path: the 404 comes from the server having nothing there.
  EXPECT_EQ(error_of(fake.base_url() + "/nothing-here", options()), "HTTP status 404");
}

TEST_F(HttpClientTest, ASlowReplyEndsAfterTheTimeoutWithoutProgress) {
  fake.fail(Service::raw, Failure::slow);
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", options(200ms)), "no progress for 0.2 s");
}

TEST_F(HttpClientTest, ATricklingReplyEndsAtTheDeadline) {
  // A byte every 50 ms never trips the no-progress limit; the whole request's deadline ends it.
  fake_web::Behaviour trickle;
  trickle.failure = Failure::trickle;
  trickle.trickle_interval = 50ms;
  fake.set(Service::raw, trickle);
  // The no-progress limit is twenty times the trickle interval and also longer than the deadline,
  // so the deadline must be what fires at 600 ms.
  GetOptions o = options(1000ms);
  o.deadline = 600ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", o), "no complete reply within 0.6 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The look-ups' own form: one figure for both limits.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(get_json(fake.base_url() + "/raw/", "Velorin-Test/1", 400ms), RequestError);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAnError) {
  std::string url;
  {
    // The inner scope destroys this server before the fetch, while the URL with its port lives on
    // outside.
    fake_web::FakeWebServer gone;
    url = gone.base_url() + "/raw/";
  }
  std::string error = error_of(url, options());
  EXPECT_NE(error, "no error");
  EXPECT_FALSE(error.empty());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
  EXPECT_NE(error_of("file:///etc/hostname", options()), "no error");
}

TEST_F(HttpClientTest, AnOversizedReplyIsRefused) {
  json big = json::array();
  // Each element takes 12 bytes with its quotes, so the array needs at least 4000 * 12 + 3999
  // commas + 2 brackets = 52001 bytes: above the 4096 limit, below the 1 MiB one.
  for (int k = 0; k < 4000; ++k) big.push_back("0123456789");
  fake.reply(Service::raw, big);
  GetOptions o = options();
  o.max_reply_bytes = 4 * 1024;
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", o), "the reply is larger than 4096 bytes");
  o.max_reply_bytes = 1024 * 1024;
  EXPECT_EQ(get_json(fake.base_url() + "/raw/", o).size(), 4000u);
}

TEST_F(HttpClientTest, AnAbsurdlyDeepReplyIsRefused) {
  json deep = json::array();
  // Each round wraps the array once more, ending at MAX_JSON_DEPTH + 11 levels counting the
  // innermost empty one.
  for (int k = 0; k < velorin::MAX_JSON_DEPTH + 10; ++k) deep = json::array({deep});
  fake.reply(Service::raw, deep);
  EXPECT_EQ(error_of(fake.base_url() + "/raw/", options()), "the reply is nested too deeply");
  // Brackets inside strings do not count.
  fake.reply(Service::raw, json{{"text", std::string(1000, '[')}});
  EXPECT_NO_THROW(get_json(fake.base_url() + "/raw/", options()));
}

TEST(HttpClientConnections, AreKeptOpenForTheNextRequest) {
  fake_web::FakeWebServer keeping(true);
  GetOptions o;
  get_json(keeping.base_url() + "/raw/1", o);
  get_json(keeping.base_url() + "/raw/2", o);
  auto requests = keeping.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The client's port identifies the connection: the same port on both requests means the second
  // reused the first one's socket.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  drop_idle_connections();
  get_json(keeping.base_url() + "/raw/3", o);
  EXPECT_NE(keeping.requests()[2].remote_port, requests[0].remote_port);
  // Leaves no idle connection to this server behind for later tests.
  drop_idle_connections();
}

TEST(PercentEncode, LeavesUnreservedCharactersAndSlashAlone) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Cairo Tower", "Cairo%20Tower"},
      {"a/b_c.d-e~f", "a/b_c.d-e~f"},
      {"Zürich", "Z%C3%BCrich"},
      {"1+1=2&x?y#z", "1%2B1%3D2%26x%3Fy%23z"},
      {"{\"a\": 1}", "%7B%22a%22%3A%201%7D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
  // A segment must stay one path component, so here the slash is escaped too: 12/3 becomes 12%2F3.
  EXPECT_EQ(percent_encode_segment("Rue 12/3 Paris"), "Rue%2012%2F3%20Paris");
}

}  // namespace
}  // namespace velorin::http
