/*
 * Pins what Api::call answers for each way a handler can end: a returned value, a CommandError or
 * another exception. The handlers are registered under /t/ paths with route(), and the whole reply
 * is compared as text, so the order of keys counts as well. Registrations outlast a single Api
 * object; SetUp repeats them before each test and so undoes a handler that a test replaced. The
 * last test stands apart and checks how number_field reads a request value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_dir.h"
#include "velorin/api/bridge.h"
#include "velorin/api/request_values.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"

using namespace velorin;
using namespace velorin::api;

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    route("GET", "/t/echo", [](Api&, const json& body) { return json{{"body", body}}; });
    route("POST", "/t/echo", [](Api&, const json& body) { return json{{"posted", body}}; });
    route("POST", "/t/bad", [](Api&, const json&) -> json { throw CommandError(400, "Coordinates out of range."); });
    route("POST", "/t/extra", [](Api&, const json&) -> json {
      throw CommandError(404, "Device not found.", json{{"device_id", "X"}, {"hint", 1}});
    });
    route("POST", "/t/extra-detail", [](Api&, const json&) -> json {
      throw CommandError(400, "first", json{{"a", 1}, {"detail", "replaced"}});
    });
    route("POST", "/t/fault", [](Api&, const json&) -> json { throw std::out_of_range("index 3"); });
    route("POST", "/t/silent", [](Api&, const json&) -> json { throw std::runtime_error(""); });
  }
  // There is no backend behind this object, so the handlers used here must not ask for one.
  Api api{nullptr};
  // Leaving the body out is not an error: the handler then receives an empty object.
  std::string call(const char* method, const char* path, std::optional<json> body = std::nullopt) {
    return to_json_text(api.call(method, path, body));
  }
};

}  // namespace

// Only the look-up folds the method. The error text repeats it as the caller wrote it, so "get"
// stays in lower case there. A trailing slash makes a different path.
TEST_F(BridgeTest, MethodIsFoldedToUpperCaseButThePathIsExact) {
  EXPECT_EQ(call("get", "/t/echo"), R"({"status": 200, "data": {"body": {}}})");
  EXPECT_EQ(call("Post", "/t/echo", json{{"a", 1}}), R"({"status": 200, "data": {"posted": {"a": 1}}})");
  EXPECT_EQ(call("GET", "/t/echo/"), R"({"status": 404, "data": {"detail": "No route GET /t/echo/"}})");
  EXPECT_EQ(call("get", "/T/echo"), R"({"status": 404, "data": {"detail": "No route get /T/echo"}})");
  EXPECT_EQ(call("DELETE", "/t/echo"), R"({"status": 404, "data": {"detail": "No route DELETE /t/echo"}})");
}

// Null, false, zero, empty text and empty lists are all replaced by {}, so a handler never sees
// them. A list with an element is passed on unchanged, so a body need not be an object.
TEST_F(BridgeTest, FalsyBodiesReachTheHandlerAsAnEmptyObject) {
  for (const char* body : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_EQ(call("POST", "/t/echo", json::parse(body)), R"({"status": 200, "data": {"posted": {}}})") << body;
  EXPECT_EQ(call("POST", "/t/echo", json::parse("[1]")), R"({"status": 200, "data": {"posted": [1]}})");
}

// Extra fields follow the detail in their own order. An extra field that is itself named detail
// replaces the text but keeps the first place.
TEST_F(BridgeTest, CommandErrorsBecomeEnvelopesWithDetailFirst) {
  EXPECT_EQ(call("POST", "/t/bad"), R"({"status": 400, "data": {"detail": "Coordinates out of range."}})");
  EXPECT_EQ(call("POST", "/t/extra"), R"({"status": 404, "data": {"detail": "Device not found.", "device_id": "X", "hint": 1}})");
  EXPECT_EQ(call("POST", "/t/extra-detail"), R"({"status": 400, "data": {"detail": "replaced", "a": 1}})");
}

TEST_F(BridgeTest, OtherFailuresAreInternalErrorsLoggedWithTheirFailure) {
  tests::TempDir dir;
  // Sends the log to a folder of the test's own, so that the failure's entry can be read back from
  // it.
  log::setup_logging(dir.path(), false);
  EXPECT_EQ(call("post", "/t/fault"), R"({"status": 500, "data": {"detail": "Internal error: index 3"}})");
  EXPECT_EQ(call("POST", "/t/silent"), R"({"status": 500, "data": {"detail": "Internal error: "}})");
  // A failed call must leave the Api usable for the next one.
  EXPECT_EQ(call("GET", "/t/echo"), R"({"status": 200, "data": {"body": {}}})");
  std::string text = read_file(dir / "velorin.log").value_or("");
  EXPECT_NE(text.find("[ERROR] velorin.api: Route post /t/fault failed\nFailure: std::out_of_range: index 3"), std::string::npos)
      << text;
}

TEST_F(BridgeTest, ARegistrationReplacesTheEarlierOne) {
  route("GET", "/t/echo", [](Api&, const json&) { return json("second"); });
  EXPECT_EQ(call("GET", "/t/echo"), R"({"status": 200, "data": "second"})");
}

// Numeric text is converted and true counts as 1. Null, other text, a list and a missing key all
// get the same 400 error, which names the key.
TEST(RequestValues, NumberFieldNamesTheKeyWhenItIsMissingOrBad) {
  json body = json::parse(R"({"s": "2.5", "i": 2, "t": true, "n": null, "x": "abc", "a": [1]})");
  EXPECT_EQ(number_field(body, "s"), 2.5);
  EXPECT_EQ(number_field(body, "i"), 2.0);
  EXPECT_EQ(number_field(body, "t"), 1.0);
  for (const char* key : {"n", "x", "a", "missing"}) {
    try {
      number_field(body, key);
      // Reached only when number_field accepts a value it should have refused.
      ADD_FAILURE() << key;
    } catch (const CommandError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, "'" + std::string(key) + "' must be a number.");
    }
  }
}
