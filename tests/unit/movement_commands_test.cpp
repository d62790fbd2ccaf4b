/*
 * Sends JSON commands through a TestBackend and checks the replies, each an envelope of status and
 * data, as exact text or field by field. Where a command changes the engine, the test then reads
 * status_record(), after settle() for the settings and the joystick. The tests that need a phone
 * build a MockDevices first, pass it to the backend and wait for the first device poll before they
 * send a command. The mock also scripts the trouble: clears that fail, or a phone that hangs until
 * it is let go.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mock_devices.h"
#include "support/test_backend.h"
#include "velorin/base/file_io.h"
#include "velorin/base/paths.h"

using namespace velorin;
using velorin::tests::TestBackend;

namespace {
json body(const char* text) { return json::parse(text); }
}  // namespace

// The bad rows fix the order of the checks: lat is looked at before lon, so a body with two bad
// values names lat. A number may come as text, and "nan" or "-inf" counts as a number that is out
// of range.
TEST(MovementCommands, TeleportValidatesAndSavesThePosition) {
  TestBackend t;
  struct Case {
    const char* body;
    const char* reply;
  } bad[] = {
      {R"({"lon": 2})", R"({"status": 400, "data": {"detail": "'lat' must be a number."}})"},
      {R"({"lat": "x", "lon": "y"})", R"({"status": 400, "data": {"detail": "'lat' must be a number."}})"},
      {R"({"lat": 1})", R"({"status": 400, "data": {"detail": "'lon' must be a number."}})"},
      {R"({"lat": 90.0001, "lon": 0})", R"({"status": 400, "data": {"detail": "Coordinates out of range."}})"},
      {R"({"lat": 0, "lon": -180.5})", R"({"status": 400, "data": {"detail": "Coordinates out of range."}})"},
      {R"({"lat": "nan", "lon": 0})", R"({"status": 400, "data": {"detail": "Coordinates out of range."}})"},
      {R"({"lat": "-inf", "lon": 0})", R"({"status": 400, "data": {"detail": "Coordinates out of range."}})"},
      // A flag is no coordinate.
      {R"({"lat": true, "lon": 0})", R"({"status": 400, "data": {"detail": "'lat' must be a number."}})"},
      {R"({"lat": 0, "lon": false})", R"({"status": 400, "data": {"detail": "'lon' must be a number."}})"},
  };
  // The whole reply is compared as text, so a change of key order or spacing fails here too.
  for (const auto& c : bad) EXPECT_EQ(t.text("POST", "/api/teleport", body(c.body)), c.reply) << c.body;
  // Has to stand before the good teleport below, which writes this file.
  EXPECT_FALSE(std::filesystem::exists(paths::state_file()));

  // Both limits are inclusive: 90 and -180 pass where 90.0001 and -180.5 failed.
  json reply = t.call("POST", "/api/teleport", body(R"({"lat": 90, "lon": "-180"})"));
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["data"]["mode"], "teleport");
  EXPECT_EQ(reply["data"]["device_delivered"], false);
  // Compared byte for byte: the text "-180" is saved as the number -180.0, the whole 90 as 90.0,
  // and no newline ends the file.
  EXPECT_EQ(read_file(paths::state_file()), "{\n  \"last_position\": {\n    \"lat\": 90.0,\n    \"lon\": -180.0\n  }\n}");
}

TEST(MovementCommands, StatusCarriesTheActiveDevice) {
  TestBackend t;
  json reply = t.call("GET", "/api/status");
  EXPECT_EQ(reply["status"], 200);
  // The last key in iteration order, so a status field added after active_device breaks this.
  EXPECT_EQ(std::prev(reply["data"].end()).key(), "active_device");
  EXPECT_EQ(reply["data"]["active_device"], nullptr);
}

TEST(MovementCommands, SettingsPostEachGoodStepBeforeABadOne) {
  TestBackend t;
  EXPECT_EQ(t.text("POST", "/api/settings", json::object()), R"({"status": 200, "data": {}})");
  // The two good settings come through although the reply is 400; humanize 0 is taken as false.
  EXPECT_EQ(t.text("POST", "/api/settings", body(R"({"speed_kmh": 20, "humanize": 0, "speed_range": [3]})")),
            R"({"status": 400, "data": {"detail": "speed_range must be [min, max]."}})");
  t.settle();
  json s = t.backend->status_record();
  EXPECT_EQ(s["speed_kmh"], 20.0);
  EXPECT_EQ(s["humanize"], false);

  for (const char* bad : {R"({"speed_range": {"a": 1}})", R"({"speed_range": [1, "x"]})", R"({"speed_range": "5"})",
                          R"({"speed_range": [1, "inf"]})"})
    EXPECT_EQ(t.call("POST", "/api/settings", body(bad))["data"]["detail"], "speed_range must be [min, max].") << bad;
  EXPECT_EQ(t.call("POST", "/api/settings", body(R"({"speed_kmh": "fast"})"))["data"]["detail"], "'speed_kmh' must be a number.");
  // Unlike a coordinate, an infinite speed is refused as no number, not as out of range.
  EXPECT_EQ(t.call("POST", "/api/settings", body(R"({"speed_kmh": "Infinity"})"))["data"]["detail"], "'speed_kmh' must be a number.");

  // The pair is put in order and the value after it is ignored: [10, 2, 99] becomes [2, 10].
  t.call("POST", "/api/settings", body(R"({"speed_range": [10, 2, 99]})"));
  t.settle();
  EXPECT_EQ(t.backend->status_record()["speed_range"], json::array({2.0, 10.0}));
  for (const char* clear : {R"({"speed_range": []})", R"({"speed_range": null})"}) {
    // Sets a range anew in each round, so that the null read below comes from the clearing call
    // and not from the round before.
    t.call("POST", "/api/settings", body(R"({"speed_range": [1, 2]})"));
    t.call("POST", "/api/settings", body(clear));
    t.settle();
    EXPECT_EQ(t.backend->status_record()["speed_range"], nullptr) << clear;
  }
  // Zero is not refused but raised to 0.5 km/h.
  t.call("POST", "/api/settings", body(R"({"speed_kmh": 0})"));
  t.settle();
  EXPECT_EQ(t.backend->status_record()["speed_kmh"], 0.5);
}

TEST(MovementCommands, JoystickNamesTheBadKeyAndPostsNothing) {
  TestBackend t;
  struct Case {
    const char* body;
    const char* detail;
  } cases[] = {{R"({"dx": 1})", "'dy' must be a number."},
               {R"({"dx": "east", "dy": 0})", "'dx' must be a number."},
               {R"({"dx": "nan", "dy": 0})", "'dx' must be a number."}};
  for (const auto& c : cases) EXPECT_EQ(t.call("POST", "/api/joystick", body(c.body))["data"]["detail"], c.detail);
  t.settle();
  // Still idle, so none of the three refused bodies set the engine moving.
  EXPECT_EQ(t.backend->status_record()["mode"], "idle");
  EXPECT_EQ(t.text("POST", "/api/joystick", body(R"({"dx": 0, "dy": 1})")), R"({"status": 200, "data": {}})");
  t.settle();
  EXPECT_EQ(t.backend->status_record()["mode"], "joystick");
}

TEST(MovementCommands, StopRestoresTheDeviceAndPlanControlsAnswerAtOnce) {
  auto devices = std::make_shared<tests::MockDevices>();
  devices->add_device({.udid = "D", .version = "16.0"});
  TestBackend t({.devices = devices});
  ASSERT_TRUE(t.backend->wait_for_first_device_poll(10.0));  // the manager has chosen D, alone
  json teleported = t.call("POST", "/api/teleport", body(R"({"lat": 1, "lon": 2})"))["data"];
  EXPECT_EQ(teleported["device_delivered"], true);
  EXPECT_EQ(teleported["device_delivery"], "sent");  // the service before iOS 17 answers nothing
  // The raw string needs its delimiter j because the device name ends in a bracket and a quote,
  // which would close a plain raw string.
  EXPECT_EQ(teleported["deliveries"], json::parse(R"j([{"id": "D", "name": "iPhone (Apple device)", )j"
                                                  R"j("outcome": "sent", "reason": null}])j"));
  json stopped = t.call("POST", "/api/stop");
  EXPECT_EQ(stopped["status"], 200);
  EXPECT_EQ(stopped["data"]["message"], "Real location restored");
  EXPECT_EQ(stopped["data"]["devices"][0]["outcome"], "cleared");
  auto events = devices->events();
  // One event from the teleport and one from the stop, in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].clear);
  // No route is running here, and the controls still answer 200 with empty data.
  for (const char* path : {"/api/route/skip_pause", "/api/route/pause", "/api/route/stop"})
    EXPECT_EQ(t.text("POST", path), R"({"status": 200, "data": {}})") << path;
}

TEST(MovementCommands, StopSaysSoWhenTheDeviceDidNotGetItsRealLocationBack) {
  {
    TestBackend t;  // no device at all
    // With no device to restore, the stop still answers 200 and says what to do; a clear that
    // fails, as below, answers 503.
    EXPECT_EQ(t.text("POST", "/api/stop"),
              R"({"status": 200, "data": {"message": "No device is connected. Connect it, then restore again to )"
              R"(give it its real location back.", "devices": []}})");
  }
  auto devices = std::make_shared<tests::MockDevices>();
  devices->add_device({.udid = "D", .version = "16.0"});
  TestBackend t({.devices = devices});
  ASSERT_TRUE(t.backend->wait_for_first_device_poll(10.0));
  t.call("POST", "/api/teleport", body(R"({"lat": 1, "lon": 2})"));
  devices->fail_next_clears = 2;  // on the open connection, then on a new one
  json reply = t.call("POST", "/api/stop");
  EXPECT_EQ(reply["status"], 503);
  EXPECT_EQ(reply["data"]["detail"],
            "The device did not get its real location back. Check that it is connected, unlocked and trusted, then "
            "restore again.");
  EXPECT_EQ(reply["data"]["device_cleared"], false);
  // The reason tells the user what to do, while reason_detail keeps the error as the connection
  // gave it.
  EXPECT_THAT(reply["data"]["reason"].get<std::string>(), ::testing::HasSubstr("Unplug your iPhone"));
  EXPECT_EQ(reply["data"]["reason_detail"], "connection reset by device");
  // The engine stops moving even though the phone could not be cleared.
  EXPECT_EQ(t.backend->status_record()["mode"], "idle");
}

// A phone that hangs does not hold the teleport past its wait: the reply says the phone
// has not answered, and the engine has moved.
TEST(MovementCommands, ATeleportToAPhoneThatHangsAnswersWithinItsWait) {
  auto devices = std::make_shared<tests::MockDevices>();
  devices->add_device({.udid = "D", .version = "17.5"});
  TestBackend t({.devices = devices, .phone_wait_s = 0.2});
  ASSERT_TRUE(t.backend->wait_for_first_device_poll(10.0));
  devices->hang("D");
  json reply = t.call("POST", "/api/teleport", body(R"({"lat": 1, "lon": 2})"))["data"];
  EXPECT_EQ(reply["device_delivered"], false);
  EXPECT_EQ(reply["device_error"], "Your iPhone has not answered yet.");
  // Neither sent nor failed: the phone may still take the position after the reply has gone out.
  EXPECT_EQ(reply["deliveries"][0]["outcome"], "pending");
  EXPECT_EQ(reply["mode"], "teleport");
  // Ends the hang while the backend still exists, so that it is not torn down with a call stuck in
  // the phone.
  devices->let_go("D");
}

TEST(MovementCommands, AWaitThatRunsOutOfTimeAnswers503WithWhatToDo) {
  // The handler throws at once, so the test checks how an EngineTimeout becomes a reply without
  // waiting for one; its 30 turns up in the text below.
  api::route("GET", "/api/test/slow", [](api::Api&, const json&) -> json { throw EngineTimeout(30); });
  TestBackend t;
  json reply = t.call("GET", "/api/test/slow");
  EXPECT_EQ(reply["status"], 503);
  EXPECT_THAT(reply["data"]["detail"].get<std::string>(),
              ::testing::AllOf(::testing::HasSubstr("no answer within 30 s"), ::testing::HasSubstr("unplug it")));
}
