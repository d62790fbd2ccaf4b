// The place commands that look things up on the web: place information, address search
// and the IP position, against the fake web services; and the deadline that every
// look-up command keeps, the route preview's routing included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/fake_web/fake_web.h"
#include "support/test_access.h"
#include "support/test_backend.h"
#include "support/web_test_support.h"

namespace velorin::api {
namespace {

using fake_web::Failure;
using fake_web::Service;

class PlaceLookupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { tests::use_fake_web(fake); }
  void TearDown() override { tests::restore_web_defaults(); }

  json call(const char* method, const char* path, const json& body = json::object()) {
    return t.call(method, path, body);
  }
  Point position() { return t.backend->engine().position(); }
  void set_mode(EngineMode mode) { LocationEngineTestAccess::set_mode(t.backend->engine(), mode); }
  // The engine thread is not started in these tests: what was posted to it runs here.
  void run_posted() { t.backend->loop().poll(); }

  fake_web::FakeWebServer fake;
  tests::TestBackend t{{}, false};
};

TEST_F(PlaceLookupCommandsTest, PlaceInfoNeedsNumbers) {
  json reply = call("POST", "/api/place/info", {{"lat", "30.0444"}, {"lon", 31.2357}});
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_EQ(reply["data"]["lat"], 30.0444);
  EXPECT_EQ(reply["data"]["lon"], 31.2357);
  EXPECT_EQ(reply["data"]["timezone"], "Africa/Cairo");

  const size_t asked = fake.total();
  for (const json& body : {json{{"lon", 1}}, json{{"lat", "north"}, {"lon", 1}}, json{{"lat", 1}, {"lon", nullptr}},
                           json{{"lat", "nan"}, {"lon", 1}}, json{{"lat", 1}, {"lon", "-inf"}}}) {
    EXPECT_EQ(to_json_text(call("POST", "/api/place/info", body)),
              R"({"status": 400, "data": {"detail": "lat and lon are required."}})")
        << body;
  }
  EXPECT_EQ(fake.total(), asked) << "no request for a place that is not one";
}

TEST_F(PlaceLookupCommandsTest, SearchRepliesResultsOrUnavailable) {
  EXPECT_EQ(to_json_text(call("POST", "/api/search", {{"q", "a"}})), R"({"status": 200, "data": {"results": []}})");
  EXPECT_EQ(to_json_text(call("POST", "/api/search")), R"({"status": 200, "data": {"results": []}})");
  EXPECT_EQ(fake.total(), 0u) << "a query under 2 characters makes no request";

  json reply = call("POST", "/api/search", {{"q", "Cairo"}});
  ASSERT_EQ(reply["status"], 200) << reply;
  ASSERT_FALSE(reply["data"]["results"].empty());
  EXPECT_TRUE(reply["data"]["results"][0].contains("name"));

  fake.fail(Service::nominatim_search, Failure::status_500);
  reply = call("POST", "/api/search", {{"q", "Giza"}});
  EXPECT_EQ(reply["status"], 503);
  std::string detail = reply["data"]["detail"];
  EXPECT_TRUE(detail.starts_with("Search is unavailable right now (") && detail.ends_with(").")) << detail;
}

TEST_F(PlaceLookupCommandsTest, LocateIpNeverTakesAPositionOffTheGlobe) {
  Point start = position();
  fake.reply(Service::ip_primary, json{{"success", true}, {"latitude", 123.0}, {"longitude", 31.2}});
  fake.reply(Service::ip_secondary, json{{"latitude", 30.0}, {"longitude", 543.0}});
  json reply = call("GET", "/api/locate_ip");
  EXPECT_EQ(reply["status"], 503) << reply;
  run_posted();
  EXPECT_EQ(position(), start);
}

TEST_F(PlaceLookupCommandsTest, LocateIpMovesOnlyAnIdleEngine) {
  Point start = position();
  EXPECT_EQ(to_json_text(call("GET", "/api/locate_ip")),
            R"({"status": 200, "data": {"lat": 30.0444, "lon": 31.2357, "city": "Cairo", "country": "Egypt", "source": "ip"}})");
  EXPECT_EQ(position(), start) << "the position changes on the engine thread only";
  run_posted();
  EXPECT_EQ(position(), (Point{30.0444, 31.2357}));

  // A route running: the location is replied, the position left alone.
  fake.reply(Service::ip_primary, json{{"success", true}, {"latitude", 48.85}, {"longitude", 2.35}});
  set_mode(EngineMode::routing);
  EXPECT_EQ(call("GET", "/api/locate_ip")["data"]["lat"], 48.85);
  run_posted();
  EXPECT_EQ(position(), (Point{30.0444, 31.2357}));

  // Idle when asked, but a route started before the engine got to it: left alone too.
  set_mode(EngineMode::idle);
  call("GET", "/api/locate_ip");
  set_mode(EngineMode::routing);
  run_posted();
  EXPECT_EQ(position(), (Point{30.0444, 31.2357}));
  set_mode(EngineMode::idle);

  // Nothing usable from either service: a failure, never 0, 0, and the position left alone.
  fake.fail(Service::ip_primary, Failure::missing_member);
  fake.fail(Service::ip_secondary, Failure::missing_member);
  json reply = call("GET", "/api/locate_ip");
  EXPECT_EQ(reply["status"], 503);
  run_posted();
  EXPECT_EQ(position(), (Point{30.0444, 31.2357}));

  fake.fail(Service::ip_secondary, Failure::status_500);
  reply = call("GET", "/api/locate_ip");
  EXPECT_EQ(reply["status"], 503);
  std::string detail = reply["data"]["detail"];
  EXPECT_TRUE(detail.starts_with("Could not estimate your position (") && detail.ends_with(").")) << detail;
}

// Against services that trickle a byte at a time (never stalling, never done), each command
// answers within its one deadline, however many services and legs it asks, and says why.
TEST_F(PlaceLookupCommandsTest, EveryLookUpAnswersWithinItsDeadline) {
  using namespace std::chrono_literals;
  constexpr auto kDeadline = 1500ms;
  tests::use_fake_web(fake, json::object(), kDeadline);
  fake_web::Behaviour trickle;
  trickle.failure = Failure::trickle;
  trickle.trickle_interval = 100ms;
  for (Service s : {Service::osrm, Service::fossgis, Service::valhalla, Service::brouter, Service::nominatim_search,
                    Service::nominatim_reverse, Service::open_meteo, Service::ip_primary, Service::ip_secondary}) {
    fake.set(s, trickle);
  }
  json six_stops = json::array();
  for (int k = 0; k < 6; ++k) six_stops.push_back({{"lat", 30.0444 + 0.01 * k}, {"lon", 31.2357}});

  struct Case {
    const char* method;
    const char* path;
    json body;
    int status;
    std::string key;  // the member of the reply's data that says why
    json says;
  } cases[] = {
      // Five legs, three routers each (walking: the public OSRM server refuses at once).
      {"POST", "/api/route/preview", {{"waypoints", six_stops}, {"roads", true}, {"travel_mode", "walk"}}, 200, "notice",
       "The road routers did not answer; the route follows straight lines."},
      {"POST", "/api/place/info", {{"lat", 30.0444}, {"lon", 31.2357}}, 200, "errors",
       json::array({"weather: no answer within 1.5 s", "country: no answer within 1.5 s"})},
      {"POST", "/api/search", {{"q", "Cairo"}}, 503, "detail", "Search is unavailable right now (no answer within 1.5 s)."},
      {"GET", "/api/locate_ip", json::object(), 503, "detail",
       "Could not estimate your position (no answer within 1.5 s)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    json reply = call(c.method, c.path, c.body);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kDeadline + 1000ms) << "the deadline is for the command as a whole";
    EXPECT_EQ(reply["status"], c.status) << reply;
    EXPECT_EQ(reply["data"][c.key], c.says) << reply;
    if (c.key == "notice") {
      EXPECT_EQ(reply["data"]["engines"], json::array({"straight"}));
    }
  }
}

}  // namespace
}  // namespace velorin::api
