#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "velorin/platform/page_bridge.h"

using namespace velorin;
using namespace velorin::platform;

TEST(PageBridge, AMessageCarriesMethodPathAndOptionalBody) {
  std::vector<std::string> seen;
  BridgeCall call = [&](const std::string& method, const std::string& path, const std::optional<json>& body) {
    seen.push_back(method + " " + path + " " + (body ? body->dump() : "none"));
    return json{{"status", 200}, {"data", nullptr}};
  };
  EXPECT_EQ(run_bridge_message(call, json::parse(R"({"method": "GET", "path": "/api/status"})"))["status"], 200);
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
    pool.post([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; })) ++finished;
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; }));
  }
  pool.stop();
  EXPECT_EQ(finished, 3);
  bool ran_after_stop = false;
  pool.post([&] { ran_after_stop = true; });
  pool.stop();
  EXPECT_FALSE(ran_after_stop);
}
