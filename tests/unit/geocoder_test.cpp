/*
 * Checks place search and location by IP address against a fake web server that stands in for the
 * services and records the requests it gets. A test scripts a service's reply or failure, calls
 * search() or locate_by_ip(), then compares the results or the error text with what was recorded.
 * The throttle tests also replace the clock and the wait, so the spacing of requests is measured
 * without sleeping.
 */
#include "velorin/core/places/geocoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_web/fake_web.h"
#include "support/web_test_support.h"

namespace velorin::geocoder {
namespace {

using fake_web::Failure;
using fake_web::Service;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so no scripted reply or recorded request carries
// over. The defaults are restored in TearDown, while the fake member still exists.
class GeocoderTest : public ::testing::Test {
 protected:
  void SetUp() override { tests::use_fake_web(fake); }
  void TearDown() override { tests::restore_web_defaults(); }

  // Turns the outcome into text, so one comparison covers both a wrong message and a call that did
  // not fail. Only exceptions derived from std::exception are caught.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  fake_web::FakeWebServer fake;
};

// Records every throttle wait on a manual clock that the wait advances.
class ThrottleRecorder {
 public:
  ThrottleRecorder() {
    // The throttle now holds a pointer to this object's clock and a callback that uses this
    // object, so the recorder must stay in place until its destructor runs. Advancing the clock by
    // the wait makes the time appear to have passed.
    set_throttle_for_testing(&clock, [this](double s) {
      waits.push_back(s);
      clock.advance(s);
    });
    // A search made earlier in the process must not make the first one under this recorder wait.
    reset_throttle_for_testing();
  }
  // Takes the clock pointer and the callback out of the throttle before they dangle.
  ~ThrottleRecorder() { set_throttle_for_testing(nullptr, {}); }
  ManualClock clock;
  std::vector<double> waits;
};

TEST_F(GeocoderTest, ShortQueriesGiveNoResultsWithoutARequest) {
  // The last query is one accented letter of two UTF-8 bytes between white space: the minimum of
  // two counts characters after trimming, not bytes. " ab " below just reaches it.
  for (const char* q : {"", "   ", "a", " a ", "\t\xC3\xA9\n"}) EXPECT_TRUE(search(q).empty()) << q;
  EXPECT_EQ(fake.total(), 0u);
  EXPECT_EQ(search(" ab ").size(), 2u);
  EXPECT_EQ(fake.total(), 1u);
}

TEST_F(GeocoderTest, SearchesNominatimWithoutAKey) {
  auto results = search("  Cairo Tower/Zürich ", 3);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Outer spaces are trimmed before encoding, an inner one becomes %20, and the letter ü is sent
  // as its UTF-8 bytes C3 BC. The slash stays as it is in a query string.
  EXPECT_EQ(requests[0].target, "/nominatim/search?format=json&limit=3&q=Cairo%20Tower/Z%C3%BCrich");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velorin-PC/2.0.0 (+https://velorin.app)");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].to_json(), (json{{"name", "Cairo, Egypt"}, {"lat", 30.0443879}, {"lon", 31.2357257}}));
  EXPECT_EQ(results[1].name, "Giza, Egypt");

  // A coordinate may come as a number or as text, and a result without a name is kept with an
  // empty one.
  fake.reply(Service::nominatim_search, json::array({json{{"lat", 1.5}, {"lon", "-2.25"}}}));
  results = search("somewhere");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].to_json(), (json{{"name", ""}, {"lat", 1.5}, {"lon", -2.25}}));
}

TEST_F(GeocoderTest, SearchFailuresAreReportedWithTheirDescription) {
  struct Case {
    Failure failure;
    std::optional<json> body;
    const char* description;
  } cases[] = {
      {Failure::status_500, std::nullopt, "HTTP status 500"},
      {Failure::not_json, std::nullopt, "the reply is not JSON"},
      {Failure::missing_member, std::nullopt, "a result has no position"},
      {Failure::none, json{{"error", "Bad request"}}, "the reply is not a list"},
      {Failure::none, json::array({json{{"lat", "north"}, {"lon", "1"}}}), "the reply's \"lat\" is not a number"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's failure and reply, so it has to come before this case's own are
    // set.
    fake.reset();
    fake.fail(Service::nominatim_search, c.failure);
    if (c.body) fake.reply(Service::nominatim_search, *c.body);
    EXPECT_EQ(error_of([] { search("Cairo"); }), c.description);
  }
}

TEST_F(GeocoderTest, SearchesMapTilerWithAKeyAndNoThrottle) {
  // Replaces the keyless setup made by SetUp. The key holds "&" and a space to show that it is
  // escaped: unescaped, "k&y 1" would end the key parameter after "k".
  tests::use_fake_web(fake, json{{"map", json{{"maptiler_key", "k&y 1"}}}});
  ThrottleRecorder throttle;
  search("Cairo Tower");
  search("Cairo Tower");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/maptiler/geocoding/Cairo%20Tower.json?key=k%26y%201&limit=5");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velorin-PC/2.0.0 (+https://velorin.app)");
  EXPECT_EQ(fake.count(Service::nominatim_search), 0u);
  // Two searches at the same moment on the manual clock would have cost a one second wait with
  // Nominatim.
  EXPECT_TRUE(throttle.waits.empty());

  // "center" is longitude first, so [31.2, 30.1] must come back as lat 30.1, lon 31.2. Features
  // without a usable centre are dropped and the rest kept, whereas a Nominatim result without a
  // position fails the whole search.
  fake.reply(Service::maptiler,
             json{{"features", json::array({json{{"place_name", "No centre"}},
                                            json{{"place_name", "Empty centre"}, {"center", json::array()}},
                                            json{{"center", json::array({31.2, 30.1})}},
                                            json{{"place_name", "Giza"}, {"center", json::array({31.2089, 30.0131})}}})}});
  auto results = search("Giza");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].to_json(), (json{{"name", ""}, {"lat", 30.1}, {"lon", 31.2}}));
  EXPECT_EQ(results[1].to_json(), (json{{"name", "Giza"}, {"lat", 30.0131}, {"lon", 31.2089}}));

  // A reply without "features" means no results here, not an error.
  fake.reply(Service::maptiler, json{{"type", "FeatureCollection"}});
  EXPECT_TRUE(search("Giza").empty());

  // The query is one path segment, a "/" in it included.
  fake.clear_requests();
  search("Rue 12/3 Paris");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/maptiler/geocoding/Rue%2012%2F3%20Paris.json?key=k%26y%201&limit=5");
}

TEST_F(GeocoderTest, NominatimRequestsAreSpacedOneSecondApart) {
  ThrottleRecorder throttle;
  search("first");
  search("second");  // at the same moment
  throttle.clock.advance(0.3);
  search("third");
  throttle.clock.advance(5);
  search("fourth");
  // The first search goes out at 0 s without a wait. The second waits 1.0, to 1.0 s; after 0.3
  // more the third waits 0.7, to 2.0 s; the fourth comes 5 s later and does not wait. So only two
  // waits are recorded.
  ASSERT_EQ(throttle.waits.size(), 2u);
  EXPECT_DOUBLE_EQ(throttle.waits[0], 1.0);
  EXPECT_NEAR(throttle.waits[1], 0.7, 1e-9);
  EXPECT_EQ(fake.count(Service::nominatim_search), 4u);
}

TEST_F(GeocoderTest, SearchesOnSeveralThreadsPassTheThrottleOneAtATime) {
  ThrottleRecorder throttle;
  std::vector<std::thread> threads;
  // The recorder's vector has no lock, so this relies on the throttle running its wait callback
  // for one thread at a time. Whichever thread is first passes at once and each of the other two
  // waits a full second.
  for (int k = 0; k < 3; ++k) threads.emplace_back([] { search("together"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(throttle.waits, (std::vector<double>{1.0, 1.0}));
}

TEST_F(GeocoderTest, LocatesByIpWithTheFirstServiceWhenItKnows) {
  IpLocation where = locate_by_ip();
  EXPECT_EQ(where.to_json(),
            (json{{"lat", 30.0444}, {"lon", 31.2357}, {"city", "Cairo"}, {"country", "Egypt"}, {"source", "ip"}}));
  EXPECT_EQ(fake.count(Service::ip_secondary), 0u);
  auto requests = fake.requests(Service::ip_primary);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ip1/");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velorin-PC/2.0.0 (+https://velorin.app)");
}

// Each case must fall through to the second service without an error reaching the caller. The
// "success false" reply has coordinates that would be usable, so the flag alone rejects it, and a
// latitude of 0 counts as unknown.
TEST_F(GeocoderTest, AsksTheSecondIpServiceWhenTheFirstCannotHelp) {
  struct Case {
    const char* name;
    Failure failure;
    std::optional<json> body;
  } cases[] = {
      {"success false", Failure::none, json{{"success", false}, {"message", "Reserved range"}, {"latitude", 1}, {"longitude", 2}}},
      {"latitude 0", Failure::none, json{{"success", true}, {"latitude", 0}, {"longitude", 31.2}}},
      {"no coordinates", Failure::missing_member, std::nullopt},
      {"not a number", Failure::none, json{{"latitude", "north"}, {"longitude", 31.2}}},
      {"status 500", Failure::status_500, std::nullopt},
      {"not JSON", Failure::not_json, std::nullopt},
      {"off the globe", Failure::none, json{{"success", true}, {"latitude", 30.0}, {"longitude", 200.0}}},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.fail(Service::ip_primary, c.failure);
    if (c.body) fake.reply(Service::ip_primary, *c.body);
    IpLocation where = locate_by_ip();
    EXPECT_EQ(where.to_json(),
              (json{{"lat", 30.0131}, {"lon", 31.2089}, {"city", "Giza"}, {"country", "Egypt"}, {"source", "ip"}}))
        << c.name;
    auto second = fake.requests(Service::ip_secondary);
    ASSERT_EQ(second.size(), 1u) << c.name;
    EXPECT_EQ(second[0].target, "/ip2/json/");
  }

  // Absent "success" counts as success; numbers sent as text are read.
  fake.reset();
  fake.reply(Service::ip_primary, json{{"latitude", "48.85"}, {"longitude", 2.35}, {"city", "Paris"}});
  EXPECT_EQ(locate_by_ip().to_json(),
            (json{{"lat", 48.85}, {"lon", 2.35}, {"city", "Paris"}, {"country", ""}, {"source", "ip"}}));
  EXPECT_EQ(fake.count(Service::ip_secondary), 0u);
}

TEST_F(GeocoderTest, TheSecondIpServiceDecidesTheOutcome) {
  // Stays in force for the whole test, so each call below goes on to the second service.
  fake.fail(Service::ip_primary, Failure::status_500);
  // Answers with status 200 that hold no usable position fail: none puts the user at 0, 0.
  struct Case {
    json reply;
    const char* error;
  } cases[] = {
      {json{{"error", true}, {"reason", "RateLimited"}, {"message", "Visit https://ipapi.co/ratelimited/"}},
       "the service answered an error: RateLimited"},
      {json{{"error", true}}, "the service answered an error"},
      {json{{"city", "Giza"}}, "the reply has no \"latitude\""},
      {json{{"latitude", 30.0}, {"longitude", nullptr}}, "the reply has no \"longitude\""},
      {json{{"latitude", 91.0}, {"longitude", 31.2}}, "the reply's position is off the globe"},
      {json{{"latitude", 30.0}, {"longitude", -180.5}}, "the reply's position is off the globe"},
  };
  for (const auto& c : cases) {
    fake.reply(Service::ip_secondary, c.reply);
    // The "reason" is what gets reported, not the longer "message", and a null coordinate is
    // treated like an absent one.
    EXPECT_EQ(error_of([] { locate_by_ip(); }), c.error) << c.reply.dump();
  }
  fake.fail(Service::ip_secondary, Failure::missing_member);
  EXPECT_NE(error_of([] { locate_by_ip(); }), "no error");

  fake.fail(Service::ip_secondary, Failure::status_500);
  EXPECT_EQ(error_of([] { locate_by_ip(); }), "HTTP status 500");
  // Lifts the status 500 set above, which would otherwise be served instead of the reply that
  // follows.
  fake.fail(Service::ip_secondary, Failure::none);
  fake.reply(Service::ip_secondary, json{{"latitude", "n/a"}, {"longitude", 1}});
  EXPECT_EQ(error_of([] { locate_by_ip(); }), "the reply's \"latitude\" is not a number");
}

}  // namespace
}  // namespace velorin::geocoder
