// The page's bridge on the webview library, with the library's functions stood in: what
// the page's calls reach, what goes back to the page, and what is refused.
#include "velorin/platform/windows/webview_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velorin::platform::windows {
namespace {

// The library as the bridge sees it: records the binding, the scripts and every answer.
struct FakeWebview {
  // Held for `answers`: return_result pushes under it and wait_for() searches under it, so the two
  // may run on different threads. The binding and the scripts are written without it, while
  // SetUp() installs the bridge.
  std::mutex mutex;
  std::condition_variable answered;
  WebviewBindFn bound = nullptr;
  void* bound_arg = nullptr;
  std::string bound_name;
  std::vector<std::string> scripts;
  struct Answer {
    std::string id;
    int status;
    std::string result;
  };
  std::vector<Answer> answers;

  // Returns a copy of the first answer with this id, or after ten seconds a made-up one with
  // status -100. The tests expect 0 or 1, so an answer that never came fails their status check
  // instead of hanging the run.
  Answer wait_for(const std::string& id) {
    std::unique_lock lock(mutex);
    Answer found{"", -100, ""};
    // The condition is checked before the first sleep, so an answer pushed before this call is
    // found at once.
    answered.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& a : answers) {
        if (a.id == id) {
          found = a;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

FakeWebview* fake = nullptr;

WebviewApi fake_api() {
  WebviewApi api;
  api.bind = [](webview_t, const char* name, WebviewBindFn fn, void* arg) -> webview_error_t {
    fake->bound_name = name;
    fake->bound = fn;
    fake->bound_arg = arg;
    return 0;
  };
  api.init = [](webview_t, const char* js) -> webview_error_t {
    fake->scripts.emplace_back(js);
    return 0;
  };
  api.return_result = [](webview_t, const char* id, int status, const char* result) -> webview_error_t {
    {
      std::lock_guard lock(fake->mutex);
      fake->answers.push_back({id, status, result});
    }
    fake->answered.notify_all();
    return 0;
  };
  return api;
}

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

class WebviewBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &library_;
    api_ = fake_api();
    WebviewBridge::Hooks hooks;
    hooks.loading = [this] { events_.push_back("loading"); };
    hooks.ready = [this] { events_.push_back("ready"); };
    hooks.open = [this](const std::string& url) { events_.push_back("open " + url); };
    bridge_ = std::make_unique<WebviewBridge>(
        api_, reinterpret_cast<webview_t>(0x1),
        [this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          std::lock_guard lock(calls_mutex_);
          calls_.push_back(method + " " + path + " " + (body ? body->dump() : "none"));
          json reply = json::object();
          reply["status"] = 200;
          // "zeta" goes in before "alpha", so that a reply with sorted keys would differ from one
          // in the command's order.
          reply["data"] = json{{"zeta", 1}, {"alpha", path}};
          return reply;
        },
        TOKEN, std::move(hooks));
    bridge_->install(bridge_scripts(TOKEN, "http://127.0.0.1:50000", "/page-token/", false, false));
  }
  void TearDown() override {
    // Stopped while `fake` is still set, since return_result writes through it. A test may have
    // stopped the bridge already, so stop() must bear a second call.
    bridge_->stop();
    fake = nullptr;
  }

  // The page calling the bound function with these arguments (a JSON array's text).
  void page_calls(const std::string& id, const json& arguments) {
    // The text lives until this function returns, so a pointer to it must not be kept past the
    // bound call.
    std::string text = arguments.dump();
    library_.bound(id.c_str(), text.c_str(), library_.bound_arg);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }

  FakeWebview library_;
  WebviewApi api_;
  std::unique_ptr<WebviewBridge> bridge_;
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
};

TEST_F(WebviewBridgeTest, BindsOneFunctionAndInjectsTheShimWithTheBridgeScript) {
  EXPECT_EQ(library_.bound_name, BRIDGE_BINDING);
  ASSERT_EQ(library_.scripts.size(), 1u);
  const std::string& scripts = library_.scripts[0];
  EXPECT_NE(scripts.find(TOKEN), std::string::npos);
  EXPECT_NE(scripts.find("\"http://127.0.0.1:50000\""), std::string::npos);
  // The page's own bridge script follows the shim, so the page needs no branch of its own.
  EXPECT_LT(scripts.find(TOKEN), scripts.find(bridge_user_script()));
}

TEST_F(WebviewBridgeTest, ACallReachesTheCommandAndAnswersTheEnvelopeTextInOrder) {
  json message = json::object();
  message["method"] = "POST";
  message["path"] = "/api/teleport";
  message["body"] = json{{"lat", 1.5}, {"lon", 2}};
  // The message travels as text inside the argument array, JSON within JSON: the third argument is
  // a string, not an object.
  page_calls("7", json::array({TOKEN, "call", message.dump()}));

  auto answer = library_.wait_for("7");
  ASSERT_EQ(answer.status, 0);
  // A JSON string holding the envelope's own text: the page parses it as the bridge
  // script does on every system, keys in the order the command gave them.
  json text = json::parse(answer.result);
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(text.get<std::string>(), R"({"status":200,"data":{"zeta":1,"alpha":"/api/teleport"}})");
  EXPECT_EQ(calls(), std::vector<std::string>{R"(POST /api/teleport {"lat":1.5,"lon":2})"});
}

TEST_F(WebviewBridgeTest, AMessageTheBridgeCannotUseAnswers400WithoutACall) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // The last payload is 2000 opening brackets and as many closing ones: balanced, so its depth is
  // what gets it refused.
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{method"},
           {"no path", R"({"method":"GET"})"},
           {"too deep", std::string(2000, '[') + std::string(2000, ']')},
       }) {
    page_calls(c.name, json::array({TOKEN, "call", c.payload}));
    auto answer = library_.wait_for(c.name);
    // Status 0 resolves the page's promise; the failure is the 400 inside the envelope, so the
    // page reads it like any other reply.
    ASSERT_EQ(answer.status, 0) << c.name;
    json envelope = json::parse(json::parse(answer.result).get<std::string>());
    EXPECT_EQ(envelope["status"], 400) << c.name;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(WebviewBridgeTest, RefusesCallsWithoutTheTokenOrInAnotherShape) {
  json message = {{"method", "POST"}, {"path", "/api/stop"}};
  struct Case {
    const char* id;
    std::string request;
  };
  // The requests depart from the accepted shape in different ways: "not strings", for example,
  // passes the message as an object where its dumped text belongs.
  for (const Case& c : std::vector<Case>{
           {"wrong token", json::array({"ffffffffffffffffffffffffffffffff", "call", message.dump()}).dump()},
           {"empty token", json::array({"", "call", message.dump()}).dump()},
           {"two arguments", json::array({TOKEN, message.dump()}).dump()},
           {"not strings", json::array({TOKEN, "call", message}).dump()},
           {"not an array", json{{"token", TOKEN}}.dump()},
           {"not JSON", "[\"" + std::string(TOKEN)},
       }) {
    // Called directly, because page_calls() dumps a JSON value and could not send the cut-off text
    // of the last case.
    library_.bound(c.id, c.request.c_str(), library_.bound_arg);
    auto answer = library_.wait_for(c.id);
    EXPECT_EQ(answer.status, 1) << c.id;
    // The result is itself JSON, a string, so the quotes are part of what is compared.
    EXPECT_EQ(answer.result, "\"Not allowed\"") << c.id;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(WebviewBridgeTest, PageEventsAndFollowedLinks) {
  page_calls("1", json::array({TOKEN, "loading", ""}));
  page_calls("2", json::array({TOKEN, "ready", ""}));
  page_calls("3", json::array({TOKEN, "open", "https://www.openstreetmap.org/copyright"}));
  // Only web addresses go to the browser.
  page_calls("4", json::array({TOKEN, "open", "file:///C:/Windows/System32/calc.exe"}));
  page_calls("5", json::array({TOKEN, "open", "javascript:alert(1)"}));
  // Refused links are answered with 0 as well; what tells them apart is the missing "open" event.
  // All five answers are waited for before the events are compared.
  for (const char* id : {"1", "2", "3", "4", "5"}) EXPECT_EQ(library_.wait_for(id).status, 0) << id;
  EXPECT_EQ(events_, (std::vector<std::string>{"loading", "ready", "open https://www.openstreetmap.org/copyright"}));
}

TEST_F(WebviewBridgeTest, AfterStopCallsAreRefused) {
  bridge_->stop();
  // The token and the message are those of a good call, so stop() is the one reason left for the
  // refusal.
  page_calls("9", json::array({TOKEN, "call", R"({"method":"GET","path":"/api/status"})"}));
  auto answer = library_.wait_for("9");
  EXPECT_EQ(answer.status, 1);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace velorin::platform::windows
