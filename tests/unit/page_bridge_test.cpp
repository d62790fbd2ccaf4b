/*
 * Follows a call from the page: its text is read into a message, sorted as a movement command or
 * not, queued on one of two lanes and answered through a BridgeCall. The tests supply that
 * function themselves and see from it what gets through. The pool tests use real threads that meet
 * on a mutex and a condition variable, with time limits on the waits so that a fault fails the
 * test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fakes/fake_web/fake_web.h"
#include "support/eventually.h"
#include "velorin/base/http_client.h"
#include "velorin/platform/page_bridge.h"

using namespace velorin;
using namespace velorin::platform;

TEST(PageBridge, AMessageCarriesMethodPathAndOptionalBody) {
  std::vector<std::string> seen;
  BridgeCall call = [&](const std::string& method, const std::string& path, const std::optional<json>& body) {
    // "none" marks a missing body, which must stay distinct from a body of null, shown as "null".
    seen.push_back(method + " " + path + " " + (body ? body->dump() : "none"));
    return json{{"status", 200}, {"data", nullptr}};
  };
  EXPECT_EQ(run_bridge_message(call, json::parse(R"({"method": "GET", "path": "/api/status"})"))["status"], 200);
  // The method is handed on as written, in small letters too.
  run_bridge_message(call, json::parse(R"({"method": "post", "path": "/api/x", "body": {"lat": 1.5}})"));
  run_bridge_message(call, json::parse(R"({"method": "POST", "path": "/api/x", "body": null})"));
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/status none", "post /api/x {\"lat\":1.5}", "POST /api/x null"}));
}

TEST(PageBridge, MalformedMessagesAnswerBadRequestWithoutACall) {
  int calls = 0;
  BridgeCall call = [&](const std::string&, const std::string&, const std::optional<json>&) {
    ++calls;
    return json();
  };
  // Three values that are no object, two objects with a key missing, and two whose method or path
  // is not text.
  for (const char* text : {R"(null)", R"("GET /api/status")", R"([1, 2])", R"({"path": "/api/status"})",
                           R"({"method": "GET"})", R"({"method": 1, "path": "/api/status"})",
                           R"({"method": "GET", "path": ["/api"]})"}) {
    EXPECT_EQ(run_bridge_message(call, json::parse(text)),
              json::parse(R"({"status": 400, "data": {"detail": "A call needs a method and a path."}})"))
        << text;
  }
  EXPECT_EQ(calls, 0);
}

TEST(PageBridge, PoolRunsCallsAtOnceAndStopWaitsForRunningOnes) {
  BridgePool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::atomic<int> finished{0};
  // Three calls that each wait for the other two: they only end if all run at once.
  for (int i = 0; i < 3; ++i) {
    // The wait gives up the lock, so the other calls can arrive. The count goes up only after all
    // three have met.
    pool.post([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; })) ++finished;
    });
  }
  {
    std::unique_lock lock(mutex);
    // Makes sure that stop() finds calls that are running, not calls still in the queue.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; }));
  }
  pool.stop();
  // All three are counted as soon as stop() returns, so it has waited for them.
  EXPECT_EQ(finished, 3);
  bool ran_after_stop = false;
  // A call posted after the stop is dropped, and stopping a second time is allowed.
  pool.post([&] { ran_after_stop = true; });
  pool.stop();
  EXPECT_FALSE(ran_after_stop);
}

TEST(PageBridge, MovementCommandsHaveALaneOfTheirOwn) {
  struct Case {
    const char* method;
    const char* path;
    bool movement;
  };
  // The method counts whatever its case, but it must fit: GET /api/stop is no movement. The path
  // must match exactly, so a trailing slash fails, and route/start and route/preview go with the
  // look-ups.
  const Case cases[] = {
      {"POST", "/api/stop", true},         {"post", "/api/teleport", true},      {"POST", "/api/joystick", true},
      {"POST", "/api/route/pause", true},  {"POST", "/api/route/stop", true},    {"POST", "/api/route/skip_pause", true},
      {"POST", "/api/settings", true},     {"GET", "/api/status", true},         {"POST", "/api/search", false},
      {"POST", "/api/place/info", false},  {"GET", "/api/locate_ip", false},     {"POST", "/api/route/start", false},
      {"POST", "/api/route/preview", false}, {"GET", "/api/stop", false},        {"POST", "/api/stop/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_movement_call(json{{"method", c.method}, {"path", c.path}}), c.movement) << c.method << " " << c.path;
  EXPECT_FALSE(is_movement_call(json()));
  // A refused message is no movement command, whatever its text names.
  BridgeMessage deep = read_bridge_message(R"({"method": "POST", "path": "/api/stop", "body": )" +
                                           std::string(1000, '[') + std::string(1000, ']') + "}");
  // The text is well formed, but a body of 1000 nested arrays is refused.
  ASSERT_TRUE(deep.refusal.has_value());
  EXPECT_FALSE(is_movement_call(deep.message));
}

TEST(PageBridge, AStopAnswersWhileEveryGeneralThreadWaitsOnATricklingService) {
  // The look-ups reach a service that sends a byte every 50 ms: each holds its thread
  // until the request's deadline. More of them than there are threads are waiting.
  fake_web::FakeWebServer web;
  fake_web::Behaviour trickle;
  trickle.failure = fake_web::Failure::trickle;
  trickle.trickle_interval = std::chrono::milliseconds(50);
  web.set(fake_web::Service::raw, trickle);
  const std::string url = web.base_url() + "/raw/search";
  // Atomic because several look-ups count it up from their own threads.
  std::atomic<int> lookups_done{0};
  BridgeCall call = [&](const std::string&, const std::string& path, const std::optional<json>&) {
    if (path == "/api/search") {
      try {
        // The 3 s deadline is longer than the stop is given below, so the look-ups still hold
        // their threads when it is checked.
        http::get_json(url, "Velorin-Test/1", std::chrono::milliseconds(3000));
      } catch (const http::RequestError&) {
      }
      ++lookups_done;
    }
    return json{{"status", 200}, {"data", nullptr}};
  };
  // Six threads for general calls and two for movement commands.
  BridgeLanes lanes(6, 2);
  auto post = [&](const std::string& text, std::function<void(json)> done) {
    BridgeMessage message = read_bridge_message(text);
    // Has to be worked out before the message is moved into the job.
    const bool movement = is_movement_call(message.message);
    lanes.post(movement, [&call, message = std::move(message), done = std::move(done)] {
      done(answer_bridge_message(call, message));
    });
  };
  // Six look-ups take the six general threads and two stay queued.
  for (int i = 0; i < 8; ++i) post(R"({"method": "POST", "path": "/api/search", "body": {"q": "x"}})", [](json) {});
  // Six requests at the service mean that no general thread is free; the stop is posted only then.
  ASSERT_TRUE(tests::eventually([&] { return web.count(fake_web::Service::raw) == 6; }));

  std::mutex mutex;
  std::condition_variable answered;
  std::optional<json> stop_reply;
  const auto posted = std::chrono::steady_clock::now();
  post(R"({"method": "POST", "path": "/api/stop", "body": null})", [&](json reply) {
    std::lock_guard lock(mutex);
    stop_reply = std::move(reply);
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(2), [&] { return stop_reply.has_value(); }));
  }
  // Far below the 3 s deadline: a stop that had to wait for a look-up would be late.
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(500));
  EXPECT_EQ((*stop_reply)["status"], 200);
  EXPECT_EQ(lookups_done, 0);  // the look-ups were all still waiting
  // The jobs use the call, the URL and the counter by reference, so the lanes are stopped while
  // those still exist.
  lanes.stop();
}
