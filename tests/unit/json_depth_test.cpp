// JSON nested tens of thousands of levels deep, where it enters: a request of the page or
// of a script, a saved file. None may crash the process; each is refused as too deep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "velorin/app/cli.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/json_text.h"
#include "velorin/base/state_file.h"
#include "velorin/platform/page_bridge.h"

using namespace velorin;

namespace {

// Wraps inside in the given number of array brackets: nested(2) is "[[1]]".
std::string nested(int levels, const std::string& inside = "1") {
  return std::string(static_cast<size_t>(levels), '[') + inside + std::string(static_cast<size_t>(levels), ']');
}

// Well-formed JSON of 120001 characters, so depth is the only reason to refuse it.
const std::string kDeep = nested(60000);

// The process id in the directory name keeps test processes that run at the same time from
// overwriting each other's files. The stream is a temporary, so the text is flushed and the file
// closed before the path is returned.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("velorin-json-depth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

}  // namespace

TEST(JsonDepth, ParsingRefusesTooDeepTextAndNamesTheFault) {
  struct Case {
    std::string text;
    JsonTextFault fault;
  };
  // The first three cases sit on the edge: exactly MAX_JSON_DEPTH levels pass and one more fails.
  // In the second, the object takes one level, so objects and arrays count towards the same limit.
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH), JsonTextFault::none},
      {"{\"a\": " + nested(MAX_JSON_DEPTH - 1) + "}", JsonTextFault::none},
      {nested(MAX_JSON_DEPTH + 1), JsonTextFault::too_deep},
      {kDeep, JsonTextFault::too_deep},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", JsonTextFault::none},
      {"[1,", JsonTextFault::not_json},
  };
  for (const auto& c : cases) {
    JsonTextFault fault = JsonTextFault::none;
    json value = parse_json_text(c.text, &fault);
    // The text is cut to 40 characters, or a failure would print all of kDeep.
    EXPECT_EQ(fault, c.fault) << c.text.substr(0, 40);
    EXPECT_EQ(value.is_discarded(), c.fault != JsonTextFault::none);
  }
  // The throwing variant keeps the two faults apart by exception type, as the other does by its
  // fault value.
  EXPECT_THROW(parse_json_text_or_throw(kDeep), JsonTooDeep);
  EXPECT_THROW(parse_json_text_or_throw("[1,"), json::parse_error);
}

TEST(JsonDepth, ThePageBridgeAnswersBadRequestWithoutACall) {
  int calls = 0;
  // Stands in for the API and counts how often a request gets through to it.
  platform::BridgeCall call = [&](const std::string&, const std::string&, const std::optional<json>&) {
    ++calls;
    return json{{"status", 200}, {"data", nullptr}};
  };
  json reply = platform::run_bridge_text(call, R"({"method": "POST", "path": "/api/teleport", "body": )" + kDeep + "}");
  EXPECT_EQ(reply, json::parse(R"({"status": 400, "data": {"detail": "The request is nested too deeply."}})"));
  // Text that is not JSON gets the same status 400, and does not reach the call either.
  EXPECT_EQ(platform::run_bridge_text(call, "{\"method\": ")["status"], 400);
  EXPECT_EQ(calls, 0);
  // The counterpart: 100 levels inside the request object are accepted, so the bridge does not
  // refuse nesting as such, and the count rises to 1.
  EXPECT_EQ(platform::run_bridge_text(call, R"({"method": "GET", "path": "/api/status", "body": )" +
                                                nested(100) + "}")["status"],
            200);
  EXPECT_EQ(calls, 1);
}

// Both ways in give std::invalid_argument: a script line, which is one JSON array of method, path
// and body, and separate arguments, where only the third is JSON.
TEST(JsonDepth, AScriptLineOrCallBodyIsRefusedAsTooDeep) {
  try {
    cli::parse_step("[\"POST\", \"/api/teleport\", " + kDeep + "]");
    ADD_FAILURE() << "a deep line was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the line is nested too deeply");
  }
  EXPECT_THROW(cli::parse_call_arguments({"POST", "/api/teleport", kDeep}), std::invalid_argument);
}

// The callers of these two readers get no exception. The state file reads as no value, and the
// settings fall back to their defaults as a whole.
TEST(JsonDepth, ADeepDataFileReadsAsUnreadable) {
  EXPECT_EQ(state_file::read(write_temp("state.json", "{\"last\": " + kDeep + "}")), std::nullopt);
  EXPECT_EQ(app_settings::load(write_temp("settings.json", "{\"hardware_acceleration\": " + kDeep + "}")),
            app_settings::DEFAULTS());
}
