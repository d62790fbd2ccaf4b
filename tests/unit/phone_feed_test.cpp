// One phone's feed against the in-process device stand-in: the newest position wins, how
// each delivery ends, retries, restores, unplugging and closing while a phone hangs.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/mock_devices.h"
#include "support/temp_dir.h"
#include "velorin/core/devices/phone_feed.h"
#include "velorin/core/devices/simulated_phones.h"

using namespace velorin;
using namespace std::chrono_literals;
using velorin::tests::eventually;
using velorin::tests::MockDevices;

namespace {

constexpr const char* kLegacy = "legacy-phone";
constexpr const char* kModern = "modern-phone";

class PhoneFeedTest : public ::testing::Test {
 protected:
  PhoneFeedTest() {
    devices->add_device({kLegacy, "16.7.2"});
    devices->add_device({kModern, "17.5"});
  }

  std::unique_ptr<PhoneFeed> feed(const std::string& udid) {
    PhoneFeed::Services services;
    services.devices = devices;
    services.simulated = simulated;
    return std::make_unique<PhoneFeed>(udid, services, PhoneFeed::Timing{0.05, 0.2});
  }
  // Waits until the feed has tried position `seq`.
  static bool settled(const PhoneFeed& f, std::uint64_t seq) {
    return eventually([&] { return f.status().settled >= seq; }, 10s);
  }
  std::vector<MockDevices::Event> events_for(const std::string& udid) const {
    std::vector<MockDevices::Event> out;
    for (const auto& e : devices->events()) {
      if (e.udid == udid) out.push_back(e);
    }
    return out;
  }

  tests::ScopedDataDir data;
  std::shared_ptr<MockDevices> devices = std::make_shared<MockDevices>();
  std::shared_ptr<SimulatedPhones> simulated = std::make_shared<SimulatedPhones>();
};

TEST_F(PhoneFeedTest, EachDeliveryIsToldAsWhatIsKnownOfIt) {
  struct Case {
    const char* udid;
    const char* route;
    Delivery::Outcome outcome;
  };
  // The developer tools channel answers each position; the older service answers nothing.
  for (const Case& c : {Case{kModern, "dvt", Delivery::Outcome::delivered},
                        Case{kLegacy, "legacy", Delivery::Outcome::sent}}) {
    SCOPED_TRACE(c.udid);
    auto f = feed(c.udid);
    f->offer({48.85, 2.35}, 1);
    ASSERT_TRUE(settled(*f, 1));
    const FeedStatus status = f->status();
    ASSERT_TRUE(status.last_delivery);
    EXPECT_EQ(status.last_delivery->outcome, c.outcome);
    EXPECT_EQ(status.readiness.state, "delivering");
    ASSERT_EQ(events_for(c.udid).size(), 1u);
    EXPECT_EQ(events_for(c.udid)[0].route, c.route);
    EXPECT_EQ(simulated->simulated(), std::vector<std::string>({c.udid}));
    simulated->note_cleared(c.udid);
  }
}

// A phone that cannot keep up gets the newest position, never a queue of old ones, and the
// one after it as soon as it is free.
TEST_F(PhoneFeedTest, ASlowPhoneGetsTheNewestPositionOnly) {
  auto f = feed(kModern);
  devices->close_gate();
  f->offer({1, 1}, 1);
  ASSERT_TRUE(eventually([&] { return devices->waiting() == 1; }));
  for (std::uint64_t seq = 2; seq <= 20; ++seq) f->offer({1, static_cast<double>(seq)}, seq);
  devices->open_gate();
  ASSERT_TRUE(settled(*f, 20));
  auto events = events_for(kModern);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].lon, 1);
  EXPECT_EQ(events[1].lon, 20);
}

TEST_F(PhoneFeedTest, AFailedSendIsToldAndTriedAgainWithTheNewestPosition) {
  devices->tunnel_unavailable = true;
  auto f = feed(kModern);
  f->offer({1, 1}, 1);
  ASSERT_TRUE(settled(*f, 1));
  // Told as it is, in the user's words, with the device layer's text kept as details.
  FeedStatus status = f->status();
  ASSERT_TRUE(status.last_delivery);
  EXPECT_EQ(status.last_delivery->outcome, Delivery::Outcome::failed);
  EXPECT_NE(status.last_delivery->reason.find("Unplug your iPhone"), std::string::npos);
  EXPECT_NE(status.last_delivery->detail.find("tunnel refused"), std::string::npos);
  EXPECT_EQ(status.readiness.state, "failed");

  // Tried again on its own after a short wait, with the newest position.
  f->offer({2, 2}, 2);
  devices->tunnel_unavailable = false;
  ASSERT_TRUE(eventually([&] { return events_for(kModern).size() == 1; }, 10s));
  EXPECT_EQ(events_for(kModern)[0].lat, 2);
}

// Locked: the feed waits until it is told the phone changed, then delivers the newest
// position without anyone asking again.
TEST_F(PhoneFeedTest, ALockedPhoneWaitsForAPokeThenTakesTheNewestPosition) {
  devices->set_locked(kModern, true);
  auto f = feed(kModern);
  f->offer({1, 1}, 1);
  ASSERT_TRUE(settled(*f, 1));
  EXPECT_EQ(f->status().readiness.state, "locked");
  EXPECT_EQ(f->status().readiness.message, "Unlock your iPhone.");
  EXPECT_NE(f->status().readiness.detail.find("PasswordProtected"), std::string::npos);
  f->offer({3, 3}, 2);
  const int sessions = devices->lockdown_sessions();
  std::this_thread::sleep_for(300ms);  // no retry on a timer while the user must act
  EXPECT_EQ(devices->lockdown_sessions(), sessions);
  EXPECT_TRUE(events_for(kModern).empty());

  devices->set_locked(kModern, false);
  f->poke();
  ASSERT_TRUE(eventually([&] { return events_for(kModern).size() == 1; }));
  EXPECT_EQ(events_for(kModern)[0].lat, 3);
  // The phone has the position before the feed hears back from its send.
  EXPECT_TRUE(eventually([&] { return f->status().readiness.state == "delivering"; }));
}

TEST_F(PhoneFeedTest, AClearFollowsTheSendUnderWayAndIsNoted) {
  auto f = feed(kModern);
  devices->close_gate();
  f->offer({1, 1}, 1);
  ASSERT_TRUE(eventually([&] { return devices->waiting() == 1; }));
  f->offer({2, 2}, 2);  // dropped by the clear
  auto cleared = f->clear();
  devices->open_gate();
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cleared.get().cleared);
  auto events = events_for(kModern);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].clear);
  EXPECT_TRUE(events[1].clear);
  EXPECT_TRUE(simulated->simulated().empty());

  // A clear that does not reach the phone says why.
  devices->fail_next_clears = 2;
  auto failed = f->clear();
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  ClearOutcome outcome = failed.get();
  EXPECT_FALSE(outcome.cleared);
  EXPECT_FALSE(outcome.reason.empty());
}

TEST_F(PhoneFeedTest, AnUnpluggedPhoneGetsNothingUntilItIsBackThenTheNewest) {
  auto f = feed(kLegacy);
  f->set_attached(false);
  EXPECT_EQ(f->status().readiness.state, "unplugged");
  for (std::uint64_t seq = 1; seq <= 5; ++seq) f->offer({static_cast<double>(seq), 0}, seq);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events_for(kLegacy).empty());
  f->set_attached(true);
  ASSERT_TRUE(settled(*f, 5));
  ASSERT_EQ(events_for(kLegacy).size(), 1u);
  EXPECT_EQ(events_for(kLegacy)[0].lat, 5);
}

// A phone that hangs in a call does not hold up the close: the feed's thread is left to
// end on its own, holding only what it shares.
TEST_F(PhoneFeedTest, ClosingWhileThePhoneHangsReturnsAndNothingIsLeftBorrowed) {
  auto f = feed(kModern);
  devices->close_gate();
  f->offer({1, 1}, 1);
  ASSERT_TRUE(eventually([&] { return devices->waiting() == 1; }));
  f->close(0.1);
  f.reset();
  devices->open_gate();
  ASSERT_TRUE(eventually([&] { return devices->waiting() == 0; }));
}

}  // namespace
