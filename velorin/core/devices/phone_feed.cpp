/*
 * Runs one loop thread per phone that carries positions, restores and set-ups to it one at a time.
 * The public methods change the state in Shared under its mutex and notify; run() wakes, picks a
 * job and calls the phone without holding that mutex. send() and prepare_now() open the connection
 * through open_simulation() and keep it for the next position, while a restore ends it. When one
 * of those two fails, note_failure() decides whether the next try waits for a timer or for poke().
 * After each job the loop wakes the waiters and announces the change.
 */
#include "velorin/core/devices/phone_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "velorin/base/logging.h"
#include "velorin/base/mutex.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/core/devices/simulated_phones.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.location_engine");

// Six decimals for the log lines: 51.5 becomes "51.500000". snprintf cuts a longer text to the
// buffer instead of writing past it.
std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// The route decides two things: whether a set counts as delivered or merely sent, and which label
// the log lines carry.
bool through_tunnel(const ios::LocationSimulation& simulation) {
  return simulation.route() == ios::LocationRoute::developer_tools;
}

// Failures only the user can mend at the phone (or in the image folder): trying again on a
// timer would only repeat them, so the feed waits to be told something changed.
bool waits_for_the_user(ios::DeviceErrorCode code) {
  using ios::DeviceErrorCode;
  switch (code) {
    case DeviceErrorCode::locked:
    case DeviceErrorCode::not_trusted:
    case DeviceErrorCode::not_paired:
    case DeviceErrorCode::developer_mode_off:
    case DeviceErrorCode::developer_unavailable:
    case DeviceErrorCode::image_missing:
    case DeviceErrorCode::no_image_fits:
    case DeviceErrorCode::image_refused:
    case DeviceErrorCode::signing_refused:
      return true;
    // timeout and device_gone land here too, so they are tried again on the timer although
    // readiness_after() has messages of its own for them.
    default:
      return false;
  }
}

}  // namespace

const char* delivery_outcome_name(Delivery::Outcome outcome) {
  switch (outcome) {
    case Delivery::Outcome::delivered: return "delivered";
    case Delivery::Outcome::sent: return "sent";
    case Delivery::Outcome::failed: return "failed";
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
  // when a new outcome is not handled.
  return "failed";
}

// Everything the loop thread uses. The thread and the PhoneFeed each hold a shared_ptr to it, so
// it lives until the later of the two lets go.
struct PhoneFeed::Shared {
  // clock is set from the member services, so services must stay declared before clock: members
  // are initialised in the order of their declaration.
  Shared(std::string u, Services s, Timing t)
      : udid(std::move(u)), services(std::move(s)), timing(t),
        clock(services.clock ? services.clock : &SystemClock::instance()) {}

  const std::string udid;
  const Services services;
  const Timing timing;
  const Clock* const clock;

  mutable Mutex mutex;
  // Shared by the loop thread, wait_until_settled() and close(). They wait for different things,
  // so it takes notify_all(): notify_one() could wake the wrong one.
  ConditionVariable wake;
  std::optional<std::pair<Point, std::uint64_t>> pending GUARDED_BY(mutex);
  std::deque<std::promise<ClearOutcome>> clears GUARDED_BY(mutex);
  bool attached GUARDED_BY(mutex) = true;
  bool poked GUARDED_BY(mutex) = false;
  bool prepare_wanted GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  // When a failed attempt is tried again; none: only a poke tries again.
  std::optional<std::chrono::steady_clock::time_point> retry_at GUARDED_BY(mutex);
  bool retry_armed GUARDED_BY(mutex) = false;  // a failure set the retry above
  FeedStatus status GUARDED_BY(mutex);

  // Held while `changed` runs, so that close() can wait for a call under way and none
  // starts after it.
  Mutex callback_mutex;
  bool callbacks_off GUARDED_BY(callback_mutex) = false;

  // The feed's thread only.
  std::unique_ptr<ios::LocationSimulation> simulation;
  // Seconds waited before the last timed retry, or zero after a success. Without a lock, so only
  // the jobs may touch it.
  double backoff_s = 0.0;

  // Must be called without mutex, so that the callback can ask for the status. callback_mutex is
  // held during the call, so the callback must not call close() or set_attached(), which take it
  // too.
  void announce() EXCLUDES(mutex) {
    MutexLock lock(callback_mutex);
    if (callbacks_off || !services.changed) return;
    // An exception that left the loop thread would end the whole process, so whatever the callback
    // throws stops here.
    try {
      services.changed(udid);
    } catch (...) {
    }
  }
};

namespace {

// What the feed's thread does next.
struct Job {
  enum class Kind { none, send, clear, prepare, close } kind = Kind::none;
  Point position;
  std::uint64_t seq = 0;
  // Moved out of the queue together with the job, so that close() no longer finds it there and
  // clear_now() alone answers it.
  std::optional<std::promise<ClearOutcome>> clear;
};

}  // namespace

PhoneFeed::PhoneFeed(std::string udid, Services services) : PhoneFeed(std::move(udid), std::move(services), Timing{}) {}

// udid_ is declared before shared_, so it is copied before the parameter is moved from. The
// readiness is set before the thread starts, so the loop's first job cannot be overwritten by
// "connecting".
PhoneFeed::PhoneFeed(std::string udid, Services services, Timing timing)
    : udid_(udid), shared_(std::make_shared<Shared>(std::move(udid), std::move(services), timing)) {
  {
    MutexLock lock(shared_->mutex);
    shared_->status.readiness = connecting_readiness();
  }
  MutexLock lock(thread_mutex_);
  thread_ = std::thread(run, shared_);
}

PhoneFeed::~PhoneFeed() { close(); }

void PhoneFeed::offer(const Point& position, std::uint64_t seq) {
  {
    MutexLock lock(shared_->mutex);
    if (shared_->closing) return;
    // Overwrites a position not yet taken: if 5 is being sent and 6 then 7 are offered, 7 goes
    // next and 6 is never sent. Numbers are expected to grow, as settled is compared with them.
    shared_->pending = std::make_pair(position, seq);
    shared_->status.newest_offered = seq;
  }
  shared_->wake.notify_all();
}

void PhoneFeed::drop_pending() {
  MutexLock lock(shared_->mutex);
  shared_->pending.reset();
  // Counts what was offered as settled, because a dropped position will not be tried and
  // wait_until_settled() would otherwise have nothing to wait for.
  shared_->status.settled = shared_->status.newest_offered;
}

std::future<ClearOutcome> PhoneFeed::clear() {
  std::promise<ClearOutcome> promise;
  std::future<ClearOutcome> future = promise.get_future();
  {
    MutexLock lock(shared_->mutex);
    // After closing, the loop takes no more restores, so the future is answered here; a queued
    // promise would never be kept.
    if (shared_->closing) {
      promise.set_value(ClearOutcome{false, "Velorin is closing.", "the feed was closed"});
      return future;
    }
    // A position already waiting would otherwise go out right after the restore and move the phone
    // again.
    shared_->pending.reset();
    shared_->clears.push_back(std::move(promise));
  }
  shared_->wake.notify_all();
  return future;
}

void PhoneFeed::set_attached(bool attached) {
  {
    MutexLock lock(shared_->mutex);
    // Repeated listings of the same state must not reset the retry or announce a change that did
    // not happen.
    if (shared_->attached == attached) return;
    shared_->attached = attached;
    // The phone's return counts as a poke, so a waiting position is tried at once. pending is left
    // alone: the newest position offered while the phone was away goes out when it is back.
    shared_->poked = attached;
    shared_->retry_at.reset();
    shared_->retry_armed = false;
    shared_->status.attached = attached;
    shared_->status.readiness = attached ? connecting_readiness() : unplugged_readiness();
  }
  shared_->wake.notify_all();
  shared_->announce();
}

void PhoneFeed::poke() {
  {
    MutexLock lock(shared_->mutex);
    shared_->poked = true;
  }
  shared_->wake.notify_all();
}

void PhoneFeed::prepare() {
  {
    MutexLock lock(shared_->mutex);
    // Does not set poked, so a retry already waiting keeps its time. The wish stays until the loop
    // can take it, which needs an attached phone and no open connection.
    shared_->prepare_wanted = true;
  }
  shared_->wake.notify_all();
}

FeedStatus PhoneFeed::status() const {
  FeedStatus status;
  {
    MutexLock lock(shared_->mutex);
    status = shared_->status;
  }
  // Asked after the lock is released, so that the loop is not held up by it. The mount replaces
  // the readiness in the returned copy only; once it ends, the stored one shows again.
  if (shared_->services.images) {
    if (auto mounting = shared_->services.images->mounting(udid_)) {
      status.readiness = mounting_readiness(*mounting);
    }
  }
  return status;
}

bool PhoneFeed::wait_until_settled(std::uint64_t seq, double timeout_s) const {
  MutexLock lock(shared_->mutex);
  // finished ends the wait early when the thread has stopped, and the second test then tells the
  // two cases apart: waiting for 8 with settled at 7 gives false. A failed attempt counts as
  // settled too.
  return shared_->wake.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
    shared_->mutex.assert_held();
    return shared_->status.settled >= seq || shared_->finished;
  }) && shared_->status.settled >= seq;
}

// The order matters: callbacks go off first, then closing is set, then the queued restores are
// answered, and last the thread is waited for. A later call, such as the destructor's, returns at
// the closing test.
void PhoneFeed::close(double wait_s) {
  {
    MutexLock lock(shared_->callback_mutex);
    shared_->callbacks_off = true;
  }
  std::deque<std::promise<ClearOutcome>> abandoned;
  {
    MutexLock lock(shared_->mutex);
    if (shared_->closing) return;
    shared_->closing = true;
    abandoned.swap(shared_->clears);
  }
  shared_->wake.notify_all();
  // Answered outside the lock, since set_value() wakes other threads. A restore the loop has
  // already taken is not among these.
  for (auto& promise : abandoned) promise.set_value(ClearOutcome{false, "Velorin is closing.", "the feed was closed"});
  bool finished = false;
  {
    MutexLock lock(shared_->mutex);
    finished = shared_->wake.wait_for(lock, std::chrono::duration<double>(wait_s), [this] {
      shared_->mutex.assert_held();
      return shared_->finished;
    });
  }
  release_thread(finished);
}

void PhoneFeed::release_thread(bool finished) {
  MutexLock lock(thread_mutex_);
  if (!thread_.joinable()) return;
  // A finished thread has only its last lines left: waiting for them keeps anything of
  // the feed from outliving its owner. One still in a phone's call ends on its own.
  if (finished && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  else thread_.detach();
}

void PhoneFeed::run(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  // Each round picks one job under the lock and runs it after the lock is released, so offers and
  // status calls go on during a slow phone call.
  for (;;) {
    Job job;
    {
      MutexLock lock(s.mutex);
      for (;;) {
        if (s.closing) {
          job.kind = Job::Kind::close;
          break;
        }
        // Before positions, so that one offered after clear() is sent after the restore. Neither
        // an unplugged phone nor a waiting retry holds a restore back.
        if (!s.clears.empty()) {
          job.kind = Job::Kind::clear;
          job.clear.emplace(std::move(s.clears.front()));
          s.clears.pop_front();
          break;
        }
        const auto now = std::chrono::steady_clock::now();
        // True when nothing failed last time, when the retry time has come, or after a poke. After
        // a failure the user has to mend there is no retry time, so only the poke is left.
        const bool due = s.poked || !s.retry_armed || (s.retry_at && now >= *s.retry_at);
        if (s.attached && due && s.pending) {
          job.kind = Job::Kind::send;
          job.position = s.pending->first;
          job.seq = s.pending->second;
          s.pending.reset();
          break;
        }
        // Sending comes first because it opens the connection anyway. With one already open there
        // is nothing to prepare.
        if (s.attached && due && s.prepare_wanted && !s.simulation) {
          job.kind = Job::Kind::prepare;
          s.prepare_wanted = false;
          break;
        }
        // A poke that found nothing to do is used up here, so it cannot cut short the wait after a
        // later failure.
        s.poked = false;
        if (s.retry_armed && s.retry_at && (s.pending || s.prepare_wanted)) {
          s.wake.wait_until(lock, *s.retry_at);
        } else {
          // Only a notify ends this sleep, which is also how the loop waits after a failure
          // without a retry time. The conditions are tested again after each wake.
          s.wake.wait(lock);
        }
      }
      // Cleared before the job runs, not after: a poke that comes while the job is under way stays
      // set and allows the next attempt at once.
      s.poked = false;
      s.retry_armed = false;
      s.retry_at.reset();
    }

    // Tested before the switch, where a break would leave only the switch and not the loop.
    if (job.kind == Job::Kind::close) break;
    switch (job.kind) {
      case Job::Kind::send: send(s, job.position, job.seq); break;
      case Job::Kind::clear: clear_now(s, *job.clear); break;
      case Job::Kind::prepare: prepare_now(s); break;
      default: break;
    }
    s.wake.notify_all();  // wait_until_settled
    s.announce();
  }
  // Done before finished is set, so when close() sees the thread finished, the connection is
  // already gone.
  s.simulation.reset();  // closes the connection; a phone that is gone answers nothing
  {
    MutexLock lock(s.mutex);
    s.finished = true;
  }
  s.wake.notify_all();
}

std::unique_ptr<ios::LocationSimulation> PhoneFeed::open_simulation(Shared& s, const std::optional<Point>& first,
                                                                     bool mount) {
  // Thrown as a DeviceError so that the jobs report it like any other failed set-up.
  if (!s.services.devices) throw ios::DeviceError("no device service is available");
  ios::LocationSetUp set_up;
  set_up.legacy_unavailable = [](const std::string& reason) {
    logger.debug("Legacy location service unavailable: {}", reason);
  };
  set_up.opening_tunnel = [](const std::string& version) {
    logger.info("[iOS {}] Establishing Userspace RSD Tunnel for DVT Location Simulation...", version);
  };
  // The set-up itself delivers this position: send() makes no set() call after opening a new
  // connection.
  if (first) set_up.first_position = std::make_pair(first->lat, first->lon);
  if (mount && s.services.images) {
    // s can be captured by reference because run() keeps Shared alive while its jobs run.
    set_up.mount_developer_image = [&s](ios::LockdownSession& session, const std::string& version) {
      logger.info("[iOS {}] The developer disk image is not mounted; mounting it...", version);
      s.services.images->mount(session, s.udid, version);
    };
  }
  return s.services.devices->open_location_simulation(s.udid, set_up);
}

void PhoneFeed::note_failure(Shared& s, const ios::DeviceError& e) {
  MutexLock lock(s.mutex);
  s.status.readiness = readiness_after(e);
  s.retry_armed = true;
  if (waits_for_the_user(e.code())) {
    s.retry_at.reset();
  } else {
    // Doubles up to the limit: with the default timing the waits are 1, 2, 4, 8, 10 and then 10
    // seconds. A successful send or set-up starts the row again.
    s.backoff_s = s.backoff_s > 0 ? std::min(s.backoff_s * 2, s.timing.longest_retry_s) : s.timing.first_retry_s;
    s.retry_at = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s.backoff_s));
  }
}

// Tries the open connection first and, if that fails or there is none, one new connection with the
// same position. Only a failure of the new one is reported, so a connection that merely went stale
// costs a reconnect.
void PhoneFeed::send(Shared& s, const Point& position, std::uint64_t seq) {
  bool done = false;
  bool acknowledged = false;
  if (s.simulation) {
    try {
      s.simulation->set(position.lat, position.lon);
      acknowledged = through_tunnel(*s.simulation);
      done = true;
    } catch (const std::exception& e) {
      // Logged before the reset, as the route is read from the connection.
      logger.debug("{} Active session hiccup: {}, resetting...",
                   through_tunnel(*s.simulation) ? "[iOS 17+ DVT]" : "[iOS Legacy]", e.what());
      s.simulation.reset();
    }
  }
  std::optional<ios::DeviceError> failure;
  if (!done) {
    try {
      s.simulation = open_simulation(s, position, true);
      acknowledged = through_tunnel(*s.simulation);
      done = true;
      if (acknowledged) {
        logger.info("[iOS {} DVT] Location ({}, {}) successfully injected!", s.simulation->version(),
                    fixed6(position.lat), fixed6(position.lon));
      } else {
        logger.info("[iOS {}] Injected location ({}, {})", s.simulation->version(), fixed6(position.lat),
                    fixed6(position.lon));
      }
    } catch (const ios::DeviceError& e) {
      // Copied, because the exception ends with its handler and is needed below.
      failure = e;
    } catch (const std::exception& e) {
      failure = ios::DeviceError(e.what());
    }
  }
  Delivery delivery;
  delivery.position = position;
  delivery.seq = seq;
  // The time the attempt ended, not when the position was offered.
  delivery.at = s.clock->wall();
  if (done) {
    delivery.outcome = acknowledged ? Delivery::Outcome::delivered : Delivery::Outcome::sent;
    if (s.services.simulated) s.services.simulated->note_set(s.udid);
    s.backoff_s = 0.0;
    MutexLock lock(s.mutex);
    s.status.readiness = delivering_readiness();
  } else {
    logger.warning("Failed to inject location to iOS device {}: {}", s.udid, failure->what());
    delivery.outcome = Delivery::Outcome::failed;
    delivery.reason = readiness_after(*failure).message;
    delivery.detail = failure->what();
    // Takes the mutex itself, so it has to come before the lock below.
    note_failure(s, *failure);
    MutexLock lock(s.mutex);
    // The position waits for the next attempt, unless a newer one came meanwhile.
    if (!s.pending) s.pending = std::make_pair(position, seq);
  }
  MutexLock lock(s.mutex);
  s.status.last_delivery = delivery;
  // drop_pending() may have moved settled ahead meanwhile: if 7 is being sent and 8 is offered and
  // dropped, settled is 8 and must not fall back to 7.
  s.status.settled = std::max(s.status.settled, seq);
}

// Uses the open connection, then a new one if that fails. A restore that fails both ways is not
// queued again; the caller has to ask anew.
void PhoneFeed::clear_now(Shared& s, std::promise<ClearOutcome>& promise) {
  bool done = false;
  bool tunnel = false;
  if (s.simulation) {
    // Read now, because the log lines below need it after the connection is reset.
    tunnel = through_tunnel(*s.simulation);
    try {
      s.simulation->clear();
      s.simulation.reset();  // a restore ends the connection: the next position sets up anew
      done = true;
    } catch (const std::exception& e) {
      // The connection may have gone since the last send: a new one is tried below.
      logger.warning("Failed to clear {} location: {}", tunnel ? "DVT" : "legacy", e.what());
      s.simulation.reset();
    }
  }
  std::optional<ios::DeviceError> failure;
  if (!done) {
    try {
      // No image is mounted just to clear: a phone without one reports that as an error, handled
      // below. The connection is local, so it closes here and the next position opens its own.
      auto fresh = open_simulation(s, std::nullopt, false);
      tunnel = through_tunnel(*fresh);
      fresh->clear();
      done = true;
    } catch (const ios::DeviceError& e) {
      // Without its developer image a phone has no location service, and so no simulated
      // location to take back (a restart unmounts the image and ends the simulation).
      if (e.code() == ios::DeviceErrorCode::developer_unavailable || e.code() == ios::DeviceErrorCode::image_missing) {
        logger.info("{} has no developer image mounted, so no simulated location to clear", s.udid);
        done = true;
      } else {
        failure = e;
      }
    } catch (const std::exception& e) {
      failure = ios::DeviceError(e.what());
    }
  }
  ClearOutcome outcome;
  if (done) {
    logger.info("{} Restored real hardware GPS.", tunnel ? "[iOS 17+ DVT]" : "[iOS Legacy]");
    if (s.services.simulated) s.services.simulated->note_cleared(s.udid);
    outcome.cleared = true;
    MutexLock lock(s.mutex);
    s.status.readiness = ready_readiness();
  } else {
    logger.warning("Failed to restore the real location of iOS device {}: {}", s.udid, failure->what());
    outcome.reason = readiness_after(*failure).message;
    outcome.detail = failure->what();
    MutexLock lock(s.mutex);
    s.status.readiness = readiness_after(*failure);
  }
  // Last, so that a caller woken by the future finds the readiness already updated.
  promise.set_value(std::move(outcome));
}

void PhoneFeed::prepare_now(Shared& s) {
  try {
    s.simulation = open_simulation(s, std::nullopt, true);
    s.backoff_s = 0.0;
    MutexLock lock(s.mutex);
    s.status.readiness = ready_readiness();
  } catch (const ios::DeviceError& e) {
    note_failure(s, e);
    MutexLock lock(s.mutex);
    // run() took the wish off before this call. Putting it back lets the retry time or a poke
    // prepare the phone again.
    s.prepare_wanted = true;
  } catch (const std::exception& e) {
    note_failure(s, ios::DeviceError(e.what()));
    MutexLock lock(s.mutex);
    s.prepare_wanted = true;
  }
}

}  // namespace velorin
