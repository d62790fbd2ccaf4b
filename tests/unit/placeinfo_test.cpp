/*
 * Checks the record that place_info puts together for a coordinate from a weather reply, a reverse
 * address look-up and the computer's clock and time zone. A local fake web server plays both
 * services, and the fixture pins the clock and the zone so that expected times are plain
 * arithmetic. The tests change what the fake replies or move the clock, then look at the record
 * and at the requests the fake counted. Records are cached by cell, so a test that asks one place
 * under several replies must clear the cache in between.
 */
#include "velorin/core/places/placeinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fakes/fake_web/fake_web.h"
#include "support/web_test_support.h"
#include "velorin/core/places/geocoder.h"

namespace velorin::placeinfo {
namespace {

using fake_web::Failure;
using fake_web::Service;

// Seconds since the epoch of a UTC date and time.
double utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0. timegm reads
  // the fields as UTC whatever TZ says, which matters because the fixture changes TZ.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(timegm(&tm));
}

// The clock hook and TZ belong to the whole process, not to the fixture, so whatever SetUp changes
// has to be undone for the tests that follow.
class PlaceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::use_fake_web(fake);
    set_clock_for_testing(&clock);
    use_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");  // the computer's zone: +1 h, +2 h in summer
  }
  void TearDown() override {
    // The hook holds the address of a member of this fixture; left in place, it would dangle once
    // the fixture is destroyed.
    set_clock_for_testing(nullptr);
    tests::restore_web_defaults();
    // A TZ that was not set before must be removed: an empty value would be read as UTC instead of
    // the computer's own zone.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void use_time_zone(const char* tz) {
    // Saves only on the first call. A test that changes the zone again would otherwise store the
    // fixture's zone as the original one.
    if (!saved_) {
      const char* old = std::getenv("TZ");
      if (old) old_tz_ = old;
      saved_ = true;
    }
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, since it may go on using the zone it already loaded.
    tzset();
  }

  fake_web::FakeWebServer fake;
  ManualClock clock{5000.0, utc(2024, 1, 15, 23, 30)};
  bool saved_ = false;
  std::optional<std::string> old_tz_;
};

TEST_F(PlaceInfoTest, CombinesWeatherPlaceAndTime) {
  json info = place_info(30.0444, 31.2357);
  json expected = json::object();
  expected["lat"] = 30.0444;
  expected["lon"] = 31.2357;
  expected["timezone"] = "Africa/Cairo";
  expected["utc_offset_s"] = 7200;
  expected["temp_c"] = 21.3;
  expected["wind_kmh"] = 11.2;
  expected["weather"] = "Partly cloudy";
  expected["is_day"] = true;
  expected["country"] = "Egypt";
  expected["country_code"] = "EG";
  expected["place"] = "Cairo";
  expected["errors"] = json::array();
  expected["pc_utc_offset_s"] = 3600;
  expected["local_time"] = "01:30";  // 23:30 UTC at +2 h
  expected["offset_differs"] = true;
  // Comparing the whole text also catches an extra, missing or reordered member.
  EXPECT_EQ(info.dump(), expected.dump());

  auto weather = fake.requests(Service::open_meteo);
  ASSERT_EQ(weather.size(), 1u);
  EXPECT_EQ(weather[0].target,
            "/meteo/v1/forecast?latitude=30.0444&longitude=31.2357&timezone=auto"
            "&current=temperature_2m%2Cweather_code%2Cis_day%2Cwind_speed_10m");
  EXPECT_EQ(weather[0].header("User-Agent"), "Velorin-PC/2.0.0 (+https://velorin.app)");
  auto reverse = fake.requests(Service::nominatim_reverse);
  ASSERT_EQ(reverse.size(), 1u);
  // The coordinates have six decimals here, but their short form in the weather request.
  EXPECT_EQ(reverse[0].target, "/nominatim/reverse?format=jsonv2&zoom=10&accept-language=en&lat=30.044400&lon=31.235700");
}

TEST_F(PlaceInfoTest, TheComputersOffsetFollowsDaylightSaving) {
  // In July the pinned zone is at +2 h, the same 7200 s that the fake weather reply gives for
  // Cairo, so the offsets agree and 12:00 UTC reads 14:00.
  clock.set_wall(utc(2024, 7, 1, 12, 0));
  json info = place_info(30.0444, 31.2357);
  EXPECT_EQ(info["pc_utc_offset_s"], 7200);
  EXPECT_EQ(info["offset_differs"], false);
  EXPECT_EQ(info["local_time"], "14:00");
  // The offset belongs to the moment passed in, not to the clock, which still stands in July.
  EXPECT_EQ(pc_utc_offset_s(utc(2024, 12, 1, 0, 0)), 3600);
  use_time_zone("UTC0");
  EXPECT_EQ(pc_utc_offset_s(utc(2024, 7, 1, 12, 0)), 0);
}

TEST_F(PlaceInfoTest, ACellIsAskedOnceInTenMinutes) {
  json first = place_info(30.0444, 31.2357);
  clock.advance(120);
  json second = place_info(30.0449, 31.2361);  // the same 0.01 degree cell
  EXPECT_EQ(fake.count(Service::open_meteo), 1u);
  EXPECT_EQ(fake.count(Service::nominatim_reverse), 1u);
  // The record keeps the coordinates of the call that filled the cell, not those of the call being
  // answered.
  EXPECT_EQ(second["lat"], 30.0444);
  EXPECT_EQ(second["lon"], 31.2357);
  EXPECT_EQ(first["local_time"], "01:30");
  EXPECT_EQ(second["local_time"], "01:32");  // the local time is always current

  clock.advance(479.9);  // 599.9 s after the store
  place_info(30.0444, 31.2357);
  EXPECT_EQ(fake.count(Service::open_meteo), 1u);
  clock.advance(0.1);  // 600 s: stale
  // An age of exactly 600 s is already too old, and both services are asked again because they
  // share one entry.
  place_info(30.0444, 31.2357);
  EXPECT_EQ(fake.count(Service::open_meteo), 2u);
  EXPECT_EQ(fake.count(Service::nominatim_reverse), 2u);

  place_info(30.0544, 31.2357);  // the next cell north
  EXPECT_EQ(fake.count(Service::open_meteo), 3u);
}

TEST_F(PlaceInfoTest, FailedRequestsAreListedAndCachedToo) {
  fake.fail(Service::open_meteo, Failure::status_500);
  fake.fail(Service::nominatim_reverse, Failure::not_json);
  json info = place_info(30.0444, 31.2357);
  json expected = json::object();
  expected["lat"] = 30.0444;
  expected["lon"] = 31.2357;
  // Without a weather reply there is no offset for the place, so local_time and offset_differs are
  // left out; the computer's own offset needs no service and stays.
  expected["errors"] = json::array({"weather: HTTP status 500", "country: the reply is not JSON"});
  expected["pc_utc_offset_s"] = 3600;
  EXPECT_EQ(info.dump(), expected.dump());

  // Both services work again and the request counts are back at 0, so the old errors below can
  // only come from the cache.
  fake.reset();
  clock.advance(300);
  EXPECT_EQ(place_info(30.0444, 31.2357).dump(), expected.dump());
  EXPECT_EQ(fake.total(), 0u);
}

TEST_F(PlaceInfoTest, OneFailureLeavesOnlyItsOwnMembersOut) {
  fake.fail(Service::nominatim_reverse, Failure::status_500);
  json info = place_info(30.0444, 31.2357);
  EXPECT_EQ(info["errors"], json::array({"country: HTTP status 500"}));
  EXPECT_FALSE(info.contains("country"));
  EXPECT_EQ(info["weather"], "Partly cloudy");
  EXPECT_TRUE(info.contains("local_time"));

  // The same place is asked again, and the record with the failed address would still be served.
  clear_cache_for_testing();
  fake.reset();
  fake.fail(Service::open_meteo, Failure::not_json);
  info = place_info(30.0444, 31.2357);
  EXPECT_EQ(info["errors"], json::array({"weather: the reply is not JSON"}));
  EXPECT_FALSE(info.contains("timezone"));
  EXPECT_FALSE(info.contains("local_time"));
  EXPECT_FALSE(info.contains("offset_differs"));
  EXPECT_EQ(info["place"], "Cairo");
}

TEST_F(PlaceInfoTest, ReadsTheWeatherReply) {
  struct Case {
    json current;
    const char* weather;
    bool is_day;
  } cases[] = {
      {json{{"weather_code", 2}, {"is_day", 1}}, "Partly cloudy", true},
      {json{{"weather_code", 4}, {"is_day", 0}}, "", false},
      {json{{"weather_code", 99.0}}, "Thunderstorm with hail", true},
      {json{{"weather_code", 45}, {"is_day", false}}, "Fog", false},
      {json::object(), "", true},
  };
  // An unknown code such as 4 gives an empty description, and a missing is_day counts as day.
  for (const auto& c : cases) {
    clear_cache_for_testing();
    fake.reply(Service::open_meteo, json{{"timezone", "Asia/Kolkata"}, {"utc_offset_seconds", 19800.9}, {"current", c.current}});
    json info = place_info(10, 20);
    EXPECT_EQ(info["weather"], c.weather) << c.current.dump();
    EXPECT_EQ(info["is_day"], c.is_day) << c.current.dump();
    EXPECT_EQ(info["temp_c"], nullptr);
    // The fraction of 19800.9 is dropped. 23:30 UTC plus 5 h 30 min passes midnight and gives
    // 05:00.
    EXPECT_EQ(info["utc_offset_s"], 19800);
    EXPECT_EQ(info["local_time"], "05:00");
  }
  EXPECT_EQ(WEATHER(0), "Clear");
  EXPECT_EQ(WEATHER(86), "Snow showers");

  // A reply without any of the members still counts as weather.
  clear_cache_for_testing();
  fake.fail(Service::open_meteo, Failure::missing_member);
  json info = place_info(10, 20);
  EXPECT_EQ(info["timezone"], "");
  // With no offset in the reply 0 is used, so the local time equals the UTC clock.
  EXPECT_EQ(info["utc_offset_s"], 0);
  EXPECT_EQ(info["errors"], json::array());
  EXPECT_EQ(info["local_time"], "23:30");
}

TEST_F(PlaceInfoTest, ReadsTheAddress) {
  struct Case {
    json reply;
    const char* country;
    const char* code;
    const char* place;
  } cases[] = {
      {json{{"address", json{{"town", "Siwa"}, {"state", "Matrouh"}, {"country", "Egypt"}, {"country_code", "eg"}}}},
       "Egypt", "EG", "Siwa"},
      {json{{"address", json{{"city", ""}, {"village", "Hallstatt"}, {"country_code", "at"}}}}, "", "AT", "Hallstatt"},
      {json{{"address", json{{"county", "Cumbria"}, {"state", "England"}}}}, "", "", "Cumbria"},
      {json{{"address", json{{"state", "Queensland"}}}}, "", "", "Queensland"},
      {json{{"address", nullptr}}, "", "", ""},
  };
  // Town and county win over state, and an empty city is passed over for the village. Country
  // codes are put in upper case, and a null address gives empty texts without an error.
  for (const auto& c : cases) {
    clear_cache_for_testing();
    fake.reply(Service::nominatim_reverse, c.reply);
    json info = place_info(10, 20);
    EXPECT_EQ(info["country"], c.country) << c.reply.dump();
    EXPECT_EQ(info["country_code"], c.code) << c.reply.dump();
    EXPECT_EQ(info["place"], c.place) << c.reply.dump();
    EXPECT_EQ(info["errors"], json::array());
  }
}

TEST_F(PlaceInfoTest, NoAddressHereIsReportedWithTheServicesReason) {
  // Nominatim's answer over the sea, with status 200.
  fake.reply(Service::nominatim_reverse, json{{"error", "Unable to geocode"}});
  json info = place_info(35.0, -40.0);
  EXPECT_EQ(info["errors"], json::array({"country: Unable to geocode"}));
  // The request itself succeeded, so the address members are present but empty, whereas a failed
  // request leaves them out.
  EXPECT_EQ(info["country"], "");
  EXPECT_EQ(info["country_code"], "");
  EXPECT_EQ(info["place"], "");
  EXPECT_EQ(info["weather"], "Partly cloudy");
}

TEST_F(PlaceInfoTest, TheReverseLookupWaitsForTheSharedThrottle) {
  std::vector<double> waits;
  ManualClock throttle_clock;
  geocoder::set_throttle_for_testing(&throttle_clock, [&](double s) {
    waits.push_back(s);
    throttle_clock.advance(s);
  });
  geocoder::reset_throttle_for_testing();
  geocoder::search("Cairo");
  throttle_clock.advance(0.25);
  place_info(30.0444, 31.2357);
  // The search used the slot and 0.25 s have passed, so the look-up waits the other 0.75 s of a
  // one second gap.
  EXPECT_EQ(waits, (std::vector<double>{0.75}));
}

TEST_F(PlaceInfoTest, TheCacheIsEmptiedWholeWhenItHoldsMoreThan200Cells) {
  for (int k = 0; k < 201; ++k) place_info(k * 0.01, 5);
  EXPECT_EQ(cache_size_for_testing(), 201u);
  place_info(0, 5);  // a fresh hit stores nothing
  EXPECT_EQ(cache_size_for_testing(), 201u);
  // The size is checked before storing: 201 cells are more than 200, so all go and only the new
  // one remains. The 201st cell was still added because the cache then held exactly 200.
  place_info(-1, 5);
  EXPECT_EQ(cache_size_for_testing(), 1u);
}

}  // namespace
}  // namespace velorin::placeinfo
