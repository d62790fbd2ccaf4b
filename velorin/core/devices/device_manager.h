#pragma once
// The iPhones and iPads that the USB multiplexer reports, each with its name, model, iOS
// version and readiness, and the phones the user chose to receive the simulated location.
// Each chosen phone has a feed of its own (phone_feed.h); the manager starts and ends them,
// hands every position the engine produces to each of them, and tells what each phone is.
//
// Phones are chosen, never assumed: with exactly one phone plugged in and nothing chosen,
// that phone is chosen; otherwise only the user chooses. A chosen phone that is unplugged
// stays chosen and receives nothing (no other phone takes its place); plugged in again, it
// rejoins at the newest position.
//
// Threads: list_devices runs on the engine thread (it suspends while workers read the
// phones); offer on the engine thread; everything else on any thread. The published
// listing and the choice sit behind one mutex: a reader sees one listing as a whole.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/base/clock.h"
#include "velorin/base/json.h"
#include "velorin/base/mutex.h"
#include "velorin/core/devices/phone_feed.h"
#include "velorin/core/movement/position_sink.h"
#include "velorin/ios/device_services.h"

namespace velorin {

class DeveloperImages;
class SimulatedPhones;
struct DeviceManagerTestAccess;

// One listed device: id, platform, connection_type, name, model, ios_version, version,
// trusted, developer_mode, then chosen, readiness ({state, message, detail, progress}) and
// last_delivery ({lat, lon, at, outcome, reason} or null), in this order.
using DeviceRecord = json;

// Product type (lockdown's ProductType) to marketing name; iPads and unknown types are
// not listed and keep their raw product type.
extern const std::map<std::string, std::string> APPLE_MODEL_MAP;

// How one position fared on one chosen phone.
struct PhoneDelivery {
  std::string id;
  std::string name;
  // "delivered", "sent", "failed", or "pending" when the phone had not answered by then.
  std::string outcome;
  std::string reason;  // the user's words unless delivered or sent
  std::string detail;
};

// How a restore of the real location went on one phone.
struct PhoneRestore {
  std::string id;
  std::string name;
  // "cleared", "not_cleared", or "owed" (unplugged: cleared when it is plugged in again).
  std::string outcome;
  std::string reason;
  std::string detail;
};

// Whether the engine's newest position reached the chosen phones, for the status.
struct PositionDelivery {
  // "none" (nothing simulated yet, or restored), "no_phone" (none chosen), "disconnected"
  // (every chosen phone unplugged), "pending", "delivered", "sent" or "failed".
  std::string state = "none";
  std::string message;  // what the page says about it; empty when all is well
};

// Everything a reader shows of the phones, taken at one moment.
struct DevicesView {
  std::vector<DeviceRecord> devices;   // the last listing, with choice, readiness and delivery
  std::vector<std::string> chosen;     // in the order chosen, unplugged ones included
  std::optional<std::string> active_device_id;     // the first chosen
  std::optional<DeviceReadiness> active_readiness;  // its readiness, when it is plugged in
  PositionDelivery delivery;
  // Why the last listing could not reach the USB multiplexer (its socket gone, the
  // service stopped); nullopt when it answered.
  std::optional<std::string> multiplexer_error;
};

class DeviceManager final : public PositionSink {
 public:
  struct Options {
    std::shared_ptr<ios::DeviceServices> services;  // null: no devices
    std::shared_ptr<DeveloperImages> images;        // the feeds mount through it; null: they only report
    std::shared_ptr<SimulatedPhones> simulated;     // sets, clears and owed restores; null: none kept
    const Clock* clock = nullptr;                   // SystemClock when null
    PhoneFeed::Timing feed_timing;
    // A phone just chosen opens its location service at once, so that its readiness shows
    // before the first position. Off for scripts: their phone is set up by their first
    // position, and a command that sends none never talks to it.
    bool prepare_chosen = true;
    // Something a reader shows changed: the listing, the choice, a phone's readiness or
    // delivery. Any thread, without the manager's lock; must return quickly.
    std::function<void()> changed;
  };

  // The blocking reads of the listing run on `workers`, lent by the owner, which keeps
  // them running until the manager is gone.
  DeviceManager(Options options, asio::thread_pool& workers);
  // close()
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Lists the devices afresh and reads each one over lockdown (name, model, version,
  // trust, Developer Mode), replaces the published listing, starts and ends the feeds of
  // the chosen phones, and gives a phone plugged in again the restore it is owed. Never
  // fails: a multiplexer that cannot be reached gives an empty list. A phone listed over
  // the cable and the network appears once, by the cable.
  asio::awaitable<std::vector<DeviceRecord>> list_devices();

  // The choice. select_device makes that one phone the only chosen one; select_devices
  // chooses exactly these (none: nothing is chosen). False, and nothing changes, when an
  // id is neither in the last listing nor already chosen (an unplugged chosen phone may
  // stay in the choice).
  bool select_device(const std::string& device_id) EXCLUDES(mutex_);
  bool select_devices(const std::vector<std::string>& device_ids) EXCLUDES(mutex_);
  std::vector<std::string> chosen_device_ids() const EXCLUDES(mutex_);
  // The first chosen phone, for callers that know of one phone only.
  std::optional<std::string> active_device_id() const EXCLUDES(mutex_);
  std::optional<DeviceRecord> get_active_device() const EXCLUDES(mutex_);
  // The last listing with each phone's choice, readiness and last delivery as of now.
  std::vector<DeviceRecord> cached_devices() const EXCLUDES(mutex_);
  std::vector<std::string> attached_device_ids() const EXCLUDES(mutex_);
  DevicesView view() const EXCLUDES(mutex_);
  // The first listing has named the phones plugged in.
  bool listed_once() const EXCLUDES(mutex_);
  // A listed phone waits for its user (locked, or its Trust dialog is showing).
  bool waiting_for_the_user() const EXCLUDES(mutex_);

  // PositionSink: every chosen phone's feed gets it; the phones hold a simulated location
  // from now until restore_all.
  void offer(const Point& position, std::uint64_t seq) override EXCLUDES(mutex_);

  // Waits until every chosen phone has tried position `seq` (or a later one), or timeout_s
  // passes; one entry per chosen phone. A phone waiting for its user is tried again at once.
  std::vector<PhoneDelivery> wait_for_delivery(std::uint64_t seq, double timeout_s) EXCLUDES(mutex_);
  PositionDelivery position_delivery() const EXCLUDES(mutex_);


  // Gives every phone holding a location this program set its real one back: the chosen
  // ones through their feeds (after the send under way), any other plugged-in one over a
  // connection of its own, and an unplugged one when it is plugged in again (owed). Waits
  // at most timeout_s; a phone still silent then is owed its restore too.
  std::vector<PhoneRestore> restore_all(double timeout_s) EXCLUDES(mutex_);
  // True from the first offer until restore_all.
  bool simulating() const EXCLUDES(mutex_);

  // Something changed at the phone that a listing would not see (its developer image was
  // mounted from outside): its feed tries again now.
  void poke(const std::string& device_id) EXCLUDES(mutex_);

  // Ends every feed (at most wait_s in all for calls under way).
  void close(double wait_s = 2.0) EXCLUDES(mutex_);

 private:
  friend struct DeviceManagerTestAccess;

  // What the listing knows of one phone (engine thread).
  struct Phone {
    std::string id;
    std::string connection_type;
    json info;                  // the six device-info keys, from the last read that worked
    bool ever_read = false;     // a read has worked once
    std::optional<ios::DeviceError> read_failure;  // the last read's failure
  };

  asio::awaitable<void> read_phone(Phone& phone);
  // Publishes the listing (id and connection type, in order) with what is known of each
  // phone: the choice, the feeds, the restores owed. Phones whose trust came back get
  // their feeds poked. Returns the records.
  std::vector<DeviceRecord> publish(const std::vector<std::pair<std::string, std::string>>& listed,
                                    const std::vector<std::string>& recovered) EXCLUDES(mutex_);
  DeviceRecord record_of(const Phone& phone) const REQUIRES(mutex_);
  DeviceReadiness readiness_of(const Phone& phone) const REQUIRES(mutex_);
  std::shared_ptr<PhoneFeed> make_feed(const std::string& udid) REQUIRES(mutex_);
  // Feeds for the chosen phones, none for the others; returns the feeds to close.
  std::vector<std::shared_ptr<PhoneFeed>> sync_feeds() REQUIRES(mutex_);
  // Asks the clear of every listed phone owed one, unless one is under way or the phone is
  // chosen while a simulated location is on (it takes the newest position instead).
  void pay_owed_restores() REQUIRES(mutex_);
  void on_feed_changed() EXCLUDES(delivery_mutex_);
  void announce() const;
  std::string name_of(const std::string& id) const REQUIRES(mutex_);
  PositionDelivery position_delivery_locked() const REQUIRES(mutex_);
  bool is_listed(const std::string& id) const REQUIRES(mutex_);

  const Options options_;
  const Clock* const clock_;
  asio::thread_pool& workers_;

  std::map<std::string, Phone> phones_;  // engine thread only: the listing's knowledge

  mutable Mutex mutex_;
  std::vector<Phone> listed_ GUARDED_BY(mutex_);           // the last listing, in order
  std::vector<std::string> chosen_ GUARDED_BY(mutex_);     // in the order chosen
  std::optional<std::string> multiplexer_error_ GUARDED_BY(mutex_);  // the last listing's failure
  bool choice_made_ GUARDED_BY(mutex_) = false;            // the user chose (even nothing)
  std::map<std::string, std::shared_ptr<PhoneFeed>> feeds_ GUARDED_BY(mutex_);
  // The restores owed to phones plugged in again, each through the phone's feed or, for a
  // phone not chosen, a feed of its own for the clear.
  struct OwedClear {
    std::shared_ptr<PhoneFeed> feed;
    bool own_feed = false;
    std::future<ClearOutcome> outcome;
  };
  std::map<std::string, OwedClear> owed_clears_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> known_names_ GUARDED_BY(mutex_);  // every phone ever listed
  bool simulating_ GUARDED_BY(mutex_) = false;
  std::optional<std::pair<Point, std::uint64_t>> newest_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool listed_once_ GUARDED_BY(mutex_) = false;

  // Woken whenever a feed's status changes.
  Mutex delivery_mutex_;
  ConditionVariable delivery_changed_;
  std::uint64_t delivery_generation_ GUARDED_BY(delivery_mutex_) = 0;
};

}  // namespace velorin
