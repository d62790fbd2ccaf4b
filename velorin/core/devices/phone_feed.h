#pragma once
// One chosen phone's share of the simulated location. A feed owns a thread of its own, the
// phone's connection to its location service (the device layer's LocationSimulation), a
// one-slot mailbox holding the newest position offered, the phone's readiness as its own
// set-up found it, its last delivery, and the restores asked of it.
//
// offer() never waits: a newer position replaces one still waiting, so a slow, hanging or
// failing phone never holds up the movement loop or the other phones, and is never more
// than one position behind when it catches up. Everything the thread touches is owned by
// the feed's shared state, so a thread stuck in a phone's call can be left behind when the
// feed goes without anything it borrows going first.
//
// Threads: any thread may call the public members; `changed` is called on the feed's thread
// (or the caller's, for set_attached) without the feed's lock held and must return quickly.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "velorin/base/clock.h"
#include "velorin/base/mutex.h"
#include "velorin/base/point.h"
#include "velorin/core/devices/phone_state.h"
#include "velorin/ios/device_services.h"

namespace velorin {

class DeveloperImages;
class SimulatedPhones;

class PhoneFeed {
 public:
  struct Services {
    std::shared_ptr<ios::DeviceServices> devices;  // null: every set-up fails
    std::shared_ptr<DeveloperImages> images;       // mounts a missing developer image; null: reported only
    std::shared_ptr<SimulatedPhones> simulated;    // notes sets and clears; null: nothing is noted
    const Clock* clock = nullptr;                  // SystemClock when null (must outlive the feed's thread)
    // The feed's status changed (readiness, delivery, a restore's end).
    std::function<void(const std::string& udid)> changed;
  };

  // How long a failed set-up waits before it is tried again with a position still to
  // deliver; a poke() tries at once. States the user must fix at the phone (locked, not
  // trusted, Developer Mode, the developer image) wait for a poke only.
  struct Timing {
    double first_retry_s = 1.0;
    double longest_retry_s = 10.0;
  };

  PhoneFeed(std::string udid, Services services);
  PhoneFeed(std::string udid, Services services, Timing timing);
  // close(); a thread still in a phone's call is left to end by itself.
  ~PhoneFeed();
  PhoneFeed(const PhoneFeed&) = delete;
  PhoneFeed& operator=(const PhoneFeed&) = delete;

  const std::string& udid() const { return udid_; }

  // The newest position for the phone, with the engine's sequence number.
  void offer(const Point& position, std::uint64_t seq);
  // Drops a position still waiting and sends nothing more until the next offer.
  void drop_pending();
  // Clears the phone's simulated location once the send under way has ended; the future
  // says how it went. A position offered later is sent after the clear.
  std::future<ClearOutcome> clear();
  // The multiplexer lists the phone (true) or no longer does (false): an unplugged phone
  // is not tried until it is back, and then its set-up starts afresh.
  void set_attached(bool attached);
  // Something changed at the phone (unlocked, trusted, an image mounted): try again now.
  void poke();
  // Opens the phone's location service without sending anything, so that its readiness is
  // known before the first position (the feed of a phone just chosen).
  void prepare();

  FeedStatus status() const;
  // Waits until position `seq` (or a later one) has been tried, or timeout_s passes; true
  // when it has.
  bool wait_until_settled(std::uint64_t seq, double timeout_s) const;

  // Ends the thread: it is told to stop and its connection is let go. Waits at most
  // `wait_s` for a call under way; a thread still waiting on a phone ends on its own.
  void close(double wait_s = 2.0);

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);
  // The jobs of the feed's thread.
  static void send(Shared& s, const Point& position, std::uint64_t seq);
  static void clear_now(Shared& s, std::promise<ClearOutcome>& promise);
  static void prepare_now(Shared& s);
  // A set-up of the phone's location service; with a first position to set, and with the
  // developer image mounted on the way when `mount` and the phone lacks it.
  static std::unique_ptr<ios::LocationSimulation> open_simulation(Shared& s, const std::optional<Point>& first,
                                                                  bool mount);
  // A failed attempt: the readiness says why, and the next one waits (retry timing).
  static void note_failure(Shared& s, const ios::DeviceError& e);
  void release_thread(bool finished);

  const std::string udid_;
  std::shared_ptr<Shared> shared_;
  // Joined by close() once the thread has finished, so that nothing of the feed runs after
  // it (at the end of the process, say); detached when it is still stuck in a phone's call.
  Mutex thread_mutex_;
  std::thread thread_ GUARDED_BY(thread_mutex_);
};

}  // namespace velorin
