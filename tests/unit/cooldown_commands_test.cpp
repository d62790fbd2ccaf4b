/*
 * Checks that asking for the cost of a jump has no effect of its own. The test first estimates
 * without a reference point, then teleports once and runs several estimates, all measured from
 * that teleport.
 */
#include <gtest/gtest.h>

#include "support/test_backend.h"

using namespace velorin;
using velorin::tests::TestBackend;

namespace {

json estimate(TestBackend& t, double lat, double lon) {
  return t.call("POST", "/api/cooldown/estimate", {{"lat", lat}, {"lon", lon}});
}

}  // namespace

TEST(CooldownCommands, EstimateMeasuresFromTheLastJumpAndChangesNothing) {
  TestBackend t;
  // Before any jump there is no reference point: the first jump costs nothing.
  EXPECT_EQ(t.text("POST", "/api/cooldown/estimate", {{"lat", 48.8584}, {"lon", 2.2945}}),
            R"({"status": 200, "data": {"required_seconds": 0, "distance_km": 0.0, "from": null}})");

  ASSERT_EQ(t.call("POST", "/api/teleport", {{"lat", 48.8584}, {"lon", 2.2945}})["status"], 200);
  // Taken after the teleport, for comparison once the estimates are done.
  long long required_before = t.backend->engine().get_status().cooldown.required_seconds;

  struct Case {
    double lat, lon;
    int required;
  } cases[] = {
      {48.8584, 2.2945, 10},      // the same place still costs the first row
      {48.8584, 2.3045, 30},      // 0.73 km
      {45.7640, 4.8357, 3600},    // Lyon, 394 km
      {30.0444, 31.2357, 7200},   // Cairo, beyond 1500 km
  };
  // Each reply must name the teleport's position as its origin. If an estimate moved the reference
  // point, the second row would already have been measured from it and the third would name the
  // wrong origin.
  for (const auto& c : cases) {
    json reply = estimate(t, c.lat, c.lon);
    ASSERT_EQ(reply["status"], 200) << reply;
    EXPECT_EQ(reply["data"]["required_seconds"], c.required) << c.lat << "," << c.lon;
    EXPECT_EQ(reply["data"]["from"], (json{{"lat", 48.8584}, {"lon", 2.2945}}));
  }
  EXPECT_NEAR(estimate(t, 30.0444, 31.2357)["data"]["distance_km"].get<double>(), 3213.77, 0.01);
  EXPECT_EQ(t.backend->engine().get_status().cooldown.required_seconds, required_before);

  // Latitude 91 is a number but lies beyond the pole, so it fails the range check; a missing lon
  // fails earlier, as not a number.
  EXPECT_EQ(t.text("POST", "/api/cooldown/estimate", {{"lat", 91}, {"lon", 0}}),
            R"({"status": 400, "data": {"detail": "Coordinates out of range."}})");
  EXPECT_EQ(t.text("POST", "/api/cooldown/estimate", {{"lat", 1}}),
            R"({"status": 400, "data": {"detail": "'lon' must be a number."}})");
}
