/*
 * Keeps the list of plugged-in phones, the user's choice among them and one feed per chosen phone.
 * A listing goes from the multiplexer through a lockdown read of each phone into phones_, and
 * publish copies the result to listed_, where readers see it under mutex_. Listing and choosing
 * both run sync_feeds, which makes feeds_ match chosen_, while offer hands positions to those
 * feeds. Feeds report back through on_feed_changed, which wakes wait_for_delivery. Restores that
 * could not be made are kept as owed and asked again at later listings. Slow feed calls such as
 * close are made after mutex_ is released.
 */
#include "velorin/core/devices/device_manager.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "velorin/base/logging.h"
#include "velorin/base/offload.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/core/devices/simulated_phones.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.device_manager");

// What one lockdown read gave, or the reason it failed.
struct LockdownRead {
  std::optional<ios::DeviceError> failure;
  std::optional<std::string> name, product_type, version;
  // Can be missing although failure is empty. It then becomes null in the record, which
  // readiness_of does not take for "off".
  std::optional<bool> developer_mode;
};

// Runs on a worker thread and reports std exceptions in the result instead of throwing. A
// DeviceError is kept whole because its code later decides between locked, untrusted and other
// failures; another exception leaves only its text. The Developer Mode query has a try block of
// its own, so its failure cannot undo the values already read.
LockdownRead read_lockdown(const std::shared_ptr<ios::DeviceServices>& services, const std::string& udid,
                           const std::string& conn_type) {
  LockdownRead read;
  std::unique_ptr<ios::LockdownSession> session;
  try {
    if (!services) throw ios::DeviceError("no device service is available");
    session = services->open_lockdown(udid, conn_type);
    read.name = session->get_value("DeviceName");
    read.product_type = session->get_value("ProductType");
    read.version = session->get_value("ProductVersion");
  } catch (const ios::DeviceError& e) {
    read.failure = e;
    return read;
  } catch (const std::exception& e) {
    read.failure = ios::DeviceError(e.what());
    return read;
  }
  try {
    read.developer_mode = session->developer_mode_status();
  } catch (const std::exception&) {
    // A device that cannot say still counts as trusted; the status stays unknown.
  }
  return read;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so only other bytes start a character. The
  // cut is made at the start of character n+1, never inside one: for "éa" with n = 1, byte 0 is
  // counted, byte 1 is skipped, and byte 2 ends the text after two bytes. A shorter text comes
  // back whole.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// These are the failures that the user can end at the phone. list_devices uses them to notice a
// phone whose trust came back, and waiting_for_the_user to tell that someone must act.
bool trust_failure(ios::DeviceErrorCode code) {
  return code == ios::DeviceErrorCode::locked || code == ios::DeviceErrorCode::not_trusted ||
         code == ios::DeviceErrorCode::not_paired;
}

// The six device-info keys of a phone that has never let itself be read: what it is, as
// far as that is known.
json unread_info(const std::string& udid, const ios::DeviceError& failure) {
  // The same six keys are set here, in connecting_info and in read_info, because record_of copies
  // them by name. A failure that is neither a lock nor missing trust falls back to the start of
  // the id: "abcdef123456" shows as "iPhone (abcdef12…)". Developer Mode is null, meaning unknown.
  json info = json::object();
  const bool locked = failure.code() == ios::DeviceErrorCode::locked;
  const bool untrusted = failure.code() == ios::DeviceErrorCode::not_trusted ||
                         failure.code() == ios::DeviceErrorCode::not_paired;
  info["name"] = locked      ? std::string("Locked iPhone")
                 : untrusted ? std::string("iPhone waiting for Trust")
                             : "iPhone (" + first_chars(udid, 8) + "\u2026)";
  info["model"] = "Apple device";
  info["ios_version"] = "";
  info["version"] = locked ? "Locked" : untrusted ? "Not trusted" : "iOS";
  info["trusted"] = false;
  info["developer_mode"] = nullptr;
  return info;
}

// A phone just plugged in, before its first read.
json connecting_info(const std::string& udid) {
  json info = json::object();
  info["name"] = "iPhone (" + first_chars(udid, 8) + "\u2026)";
  info["model"] = "Apple device";
  info["ios_version"] = "";
  info["version"] = "iOS";
  info["trusted"] = false;
  info["developer_mode"] = nullptr;
  return info;
}

// The model is added to the name only when the two differ: "Work phone" with type iPhone14,7
// becomes "Work phone (iPhone 14)", while a phone named "iPhone 14" stays "iPhone 14". A type
// missing from the map is shown as it is, and an empty one as "Apple device". An empty or missing
// name becomes "iPhone".
json read_info(const LockdownRead& read) {
  std::string device_name = read.name && !read.name->empty() ? *read.name : "iPhone";
  std::string product_type = read.product_type.value_or("");
  std::string model;
  if (auto it = APPLE_MODEL_MAP.find(product_type); it != APPLE_MODEL_MAP.end()) {
    model = it->second;
  } else {
    model = product_type.empty() ? "Apple device" : product_type;
  }
  std::string ios_version = read.version.value_or("");
  json info = json::object();
  info["name"] = device_name != model ? device_name + " (" + model + ")" : model;
  info["model"] = model;
  info["ios_version"] = ios_version;
  info["version"] = ios_version.empty() ? "iOS" : "iOS " + ios_version;
  info["trusted"] = true;
  info["developer_mode"] = read.developer_mode ? json(*read.developer_mode) : json(nullptr);
  return info;
}

// Gives null when nothing was delivered yet, and turns an empty reason into null, so a reader
// never has to tell an empty text from a missing one.
json delivery_json(const std::optional<Delivery>& delivery) {
  if (!delivery) return nullptr;
  json out = json::object();
  out["lat"] = delivery->position.lat;
  out["lon"] = delivery->position.lon;
  out["at"] = delivery->at;
  out["outcome"] = delivery_outcome_name(delivery->outcome);
  out["reason"] = delivery->reason.empty() ? json(nullptr) : json(delivery->reason);
  return out;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The keys must match the product type exactly, comma included. Two types may share a name, as
// iPhone11,4 and iPhone11,6 do, so a name cannot be turned back into one type.
const std::map<std::string, std::string> APPLE_MODEL_MAP = {
    {"iPhone11,2", "iPhone XS"},          {"iPhone11,4", "iPhone XS Max"},
    {"iPhone11,6", "iPhone XS Max"},      {"iPhone11,8", "iPhone XR"},
    {"iPhone12,1", "iPhone 11"},          {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},  {"iPhone12,8", "iPhone SE (2nd gen)"},
    {"iPhone13,1", "iPhone 12 mini"},     {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},      {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,2", "iPhone 13 Pro"},      {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},     {"iPhone14,5", "iPhone 13"},
    {"iPhone14,6", "iPhone SE (3rd gen)"}, {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},     {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},  {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},     {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},  {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},  {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},     {"iPhone17,5", "iPhone 16e"},
    {"iPhone18,1", "iPhone 17 Pro"},      {"iPhone18,2", "iPhone 17 Pro Max"},
    {"iPhone18,3", "iPhone 17"},          {"iPhone18,4", "iPhone Air"},
};

// clock_ is taken from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before clock_ in the class, since members are initialised in
// declaration order.
DeviceManager::DeviceManager(Options options, asio::thread_pool& workers)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::instance()),
      workers_(workers) {}

DeviceManager::~DeviceManager() { close(); }

void DeviceManager::announce() const {
  if (options_.changed) options_.changed();
}

// Must not take mutex_: the manager calls into feeds while holding it (sync_feeds, record_of), and
// a feed that reported from inside such a call would wait for itself. The counter is raised under
// delivery_mutex_ before the wake-up, so a waiter that compares generations sees the change even
// if it was not asleep yet.
void DeviceManager::on_feed_changed() {
  {
    MutexLock lock(delivery_mutex_);
    ++delivery_generation_;
  }
  delivery_changed_.notify_all();
  announce();
}

std::shared_ptr<PhoneFeed> DeviceManager::make_feed(const std::string& udid) {
  PhoneFeed::Services services;
  services.devices = options_.services;
  services.images = options_.images;
  services.simulated = options_.simulated;
  services.clock = clock_;
  // The callback holds a bare pointer to the manager, so a feed must not report once the manager
  // is gone. This is why the destructor goes through close().
  services.changed = [this](const std::string&) { on_feed_changed(); };
  return std::make_shared<PhoneFeed>(udid, std::move(services), options_.feed_timing);
}

// The coroutine is suspended while the worker reads phone.id and phone.connection_type by
// reference, so the Phone must stay in place until the read ends. A success replaces the whole
// info and removes the old failure; a failure is stored for readiness_of and for the next
// listing's trust check.
asio::awaitable<void> DeviceManager::read_phone(Phone& phone) {
  auto read = [&] { return read_lockdown(options_.services, phone.id, phone.connection_type); };
  LockdownRead result = co_await run_on(workers_, read);
  if (!result.failure) {
    phone.info = read_info(result);
    phone.ever_read = true;
    phone.read_failure.reset();
    co_return;
  }
  logger.info("Lockdown info for {} unavailable: {}", phone.id, result.failure->what());
  phone.read_failure = result.failure;
  // A name once known stays shown; only the trust changes.
  if (!phone.ever_read) {
    phone.info = unread_info(phone.id, *result.failure);
  } else {
    phone.info["trusted"] = false;
    phone.info["version"] = result.failure->code() == ios::DeviceErrorCode::locked ? "Locked" : phone.info["version"];
  }
}

asio::awaitable<std::vector<DeviceRecord>> DeviceManager::list_devices() {
  std::vector<ios::MuxDevice> entries;
  std::optional<std::string> unreachable;
  try {
    auto list_mux = [&] {
      if (!options_.services) throw ios::DeviceError("no device service is available");
      return options_.services->list_devices();
    };
    entries = co_await run_on(workers_, list_mux);
  } catch (const std::exception& e) {
    logger.debug("usbmux listing failed: {}", e.what());
    unreachable = e.what();
  }
  {
    MutexLock lock(mutex_);
    // Written after a successful listing too, as nullopt, so an earlier error disappears. After a
    // failure the listing goes on with no entries: the phones leave listed_ and their feeds are
    // marked detached, but the choice stays.
    multiplexer_error_ = unreachable;
  }

  // One phone once, by the cable when the multiplexer has it both ways.
  std::vector<std::pair<std::string, std::string>> listed;  // id, connection type
  for (const auto& entry : entries) {
    std::string id = entry.udid.empty() ? entry.text : entry.udid;
    std::string type = entry.connection_type.empty() ? "USB" : entry.connection_type;
    // A phone reported twice keeps the place where it was first seen, and USB wins in either
    // order: network then USB changes the entry to USB, USB then network leaves it alone. An entry
    // without a connection type counts as USB.
    auto same = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.first == id; });
    if (same == listed.end()) listed.emplace_back(std::move(id), std::move(type));
    else if (type == "USB") same->second = type;
  }

  // The phones are named at once, before their reads: a phone plugged in alone is chosen
  // and its feed starts while the reads (a TLS session each) run.
  for (const auto& [id, type] : listed) {
    Phone& phone = phones_[id];
    phone.id = id;
    phone.connection_type = type;
    // Only a phone never seen before gets the placeholder. One that is known keeps its last info,
    // so the early publish does not blank its name while the new read runs.
    if (phone.info.is_null()) phone.info = connecting_info(id);
  }
  publish(listed, {});

  std::vector<std::string> recovered;  // phones whose trust came back since the last listing
  for (const auto& [id, type] : listed) {
    // The reference stays valid across the suspension because std::map does not move its elements
    // and no entry is erased here.
    Phone& phone = phones_[id];
    // Must be taken before read_phone, which overwrites read_failure.
    const bool was_blocked = phone.read_failure && trust_failure(phone.read_failure->code());
    // Every listing reads the phone again: a lock, an unlock, a Trust, a new name or a
    // new iOS version shows at the next listing.
    co_await read_phone(phone);
    if (was_blocked && !phone.read_failure) recovered.push_back(id);
  }
  std::vector<DeviceRecord> records = publish(listed, recovered);
  co_return records;
}

// The steps under the lock depend on each other: listed_ is replaced first because the choice and
// the feeds are judged by it, then sync_feeds settles feeds_, and only then can pay_owed_restores
// pick the feed for each clear. The calls that follow on the feeds use shared pointers gathered
// under the lock, so they need neither the lock nor the map.
std::vector<DeviceRecord> DeviceManager::publish(const std::vector<std::pair<std::string, std::string>>& listed,
                                                 const std::vector<std::string>& recovered) {
  std::vector<std::shared_ptr<PhoneFeed>> to_close;
  std::vector<std::pair<std::shared_ptr<PhoneFeed>, bool>> attach;  // feed, attached
  std::vector<std::shared_ptr<PhoneFeed>> to_poke;
  std::vector<DeviceRecord> records;
  {
    MutexLock lock(mutex_);
    listed_.clear();
    // Readers get copies, since phones_ belongs to the engine thread and changes without a lock.
    for (const auto& [id, type] : listed) listed_.push_back(phones_[id]);
    listed_once_ = true;
    // With nothing chosen, ever, and exactly one phone plugged in, that phone is chosen.
    if (!choice_made_ && chosen_.empty() && listed_.size() == 1) chosen_.push_back(listed_.front().id);
    to_close = sync_feeds();
    for (const auto& [id, feed] : feeds_) {
      attach.emplace_back(feed, is_listed(id));
      if (contains(recovered, id)) to_poke.push_back(feed);
    }
    pay_owed_restores();
    for (const Phone& phone : listed_) known_names_[phone.id] = phone.info.value("name", std::string("iPhone"));
    for (const Phone& phone : listed_) records.push_back(record_of(phone));
  }
  for (auto& [feed, attached] : attach) feed->set_attached(attached);
  for (auto& feed : to_poke) feed->poke();
  for (auto& feed : to_close) feed->close();
  announce();
  return records;
}

// Brings feeds_ in line with chosen_ and can be run again without effect when nothing changed.
// Feeds taken out are returned rather than closed here, because closing may wait for a call under
// way and the caller still holds mutex_.
std::vector<std::shared_ptr<PhoneFeed>> DeviceManager::sync_feeds() {
  std::vector<std::shared_ptr<PhoneFeed>> gone;
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (contains(chosen_, it->first)) {
      ++it;
    } else {
      gone.push_back(it->second);
      it = feeds_.erase(it);
    }
  }
  // Restores no longer owed leave, and a chosen phone's own feed takes over from one of
  // its own.
  for (auto it = owed_clears_.begin(); it != owed_clears_.end();) {
    // An entry stays only while its restore is owed and its feed is still the right one. If a
    // phone with a temporary feed gets chosen, that feed is retired, and a later publish asks for
    // the clear through the chosen phone's feed. If a phone cleared through its chosen feed is no
    // longer chosen, the entry goes as well.
    const bool owed = options_.simulated && options_.simulated->is_owed(it->first);
    const bool replaced = it->second.own_feed && contains(chosen_, it->first);
    const bool orphaned = !it->second.own_feed && !contains(chosen_, it->first);
    if (owed && !replaced && !orphaned) {
      ++it;
      continue;
    }
    // Only a temporary feed is added here. A borrowed one belongs to feeds_ and was already
    // collected above if its phone left the choice.
    if (it->second.own_feed) gone.push_back(it->second.feed);
    it = owed_clears_.erase(it);
  }
  // close() has emptied feeds_ by then, and without this return a late listing or choice would
  // start new feeds that nobody ends.
  if (closed_) return gone;
  for (const std::string& id : chosen_) {
    if (feeds_.count(id)) continue;
    auto feed = make_feed(id);
    if (!is_listed(id)) feed->set_attached(false);
    // A phone chosen while a simulated location is on joins at the newest position;
    // otherwise it opens its location service so that its readiness shows before the
    // first position.
    if (simulating_ && newest_) feed->offer(newest_->first, newest_->second);
    else if (options_.prepare_chosen) feed->prepare();
    feeds_[id] = feed;
  }
  return gone;
}

// Each listing is one attempt. A clear still running is left alone; one that has finished while
// the phone is still owed is asked again, through the same temporary feed if there is one. A phone
// that is not chosen is cleared even during a simulation, since no positions go to it. The future
// is set before the lock is released, so an entry found in owed_clears_ has one to test.
void DeviceManager::pay_owed_restores() {
  if (!options_.simulated || closed_) return;
  for (const Phone& phone : listed_) {
    if (!options_.simulated->is_owed(phone.id)) continue;
    auto chosen_feed = feeds_.find(phone.id);
    if (chosen_feed != feeds_.end() && simulating_) continue;
    auto under_way = owed_clears_.find(phone.id);
    if (under_way != owed_clears_.end() &&
        under_way->second.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      continue;
    OwedClear& clear = owed_clears_[phone.id];
    if (chosen_feed != feeds_.end()) {
      clear.feed = chosen_feed->second;
      clear.own_feed = false;
    } else if (!clear.feed) {
      clear.feed = make_feed(phone.id);
      clear.own_feed = true;
    }
    clear.outcome = clear.feed->clear();
  }
}

bool DeviceManager::select_device(const std::string& device_id) { return select_devices({device_id}); }

// All ids are checked before anything changes, so one unknown id rejects the whole call.
// Duplicates keep their first place: A, B, A becomes A, B. The order matters because the first id
// is the active device. An empty list is valid and counts as a choice.
bool DeviceManager::select_devices(const std::vector<std::string>& device_ids) {
  std::vector<std::shared_ptr<PhoneFeed>> to_close;
  {
    MutexLock lock(mutex_);
    // A chosen phone that is unplugged may stay in the choice while the user changes the
    // others; any other id must be plugged in.
    for (const std::string& id : device_ids) {
      if (!is_listed(id) && !contains(chosen_, id)) return false;
    }
    std::vector<std::string> chosen;
    for (const std::string& id : device_ids) {
      if (!contains(chosen, id)) chosen.push_back(id);
    }
    chosen_ = std::move(chosen);
    choice_made_ = true;
    to_close = sync_feeds();
  }
  for (auto& feed : to_close) feed->close();
  announce();
  return true;
}

std::vector<std::string> DeviceManager::chosen_device_ids() const {
  MutexLock lock(mutex_);
  return chosen_;
}

std::optional<std::string> DeviceManager::active_device_id() const {
  MutexLock lock(mutex_);
  if (chosen_.empty()) return std::nullopt;
  return chosen_.front();
}

// Gives nullopt both when nothing is chosen and when the first chosen phone is unplugged, whereas
// active_device_id still returns the id in the second case.
std::optional<DeviceRecord> DeviceManager::get_active_device() const {
  MutexLock lock(mutex_);
  if (chosen_.empty()) return std::nullopt;
  for (const Phone& phone : listed_) {
    if (phone.id == chosen_.front()) return record_of(phone);
  }
  return std::nullopt;
}

std::vector<DeviceRecord> DeviceManager::cached_devices() const {
  MutexLock lock(mutex_);
  std::vector<DeviceRecord> records;
  for (const Phone& phone : listed_) records.push_back(record_of(phone));
  return records;
}

std::vector<std::string> DeviceManager::attached_device_ids() const {
  MutexLock lock(mutex_);
  std::vector<std::string> ids;
  for (const Phone& phone : listed_) ids.push_back(phone.id);
  return ids;
}

// Works for unplugged phones too, because names are kept after a phone leaves the listing.
std::string DeviceManager::name_of(const std::string& id) const {
  auto known = known_names_.find(id);
  return known != known_names_.end() ? known->second : std::string("iPhone");
}

// The sources are asked in a fixed order: the last read's failure, Developer Mode, the chosen
// phone's feed, then a temporary feed that is paying an owed restore. The first one that applies
// decides, so a feed's state does not hide that Developer Mode is off.
DeviceReadiness DeviceManager::readiness_of(const Phone& phone) const {
  auto feed = feeds_.find(phone.id);
  if (phone.read_failure) {
    DeviceReadiness read = readiness_after(*phone.read_failure);
    // A chosen phone whose own connection still takes positions is judged by that (a
    // phone locked after its location service opened keeps taking them). A phone that no
    // longer trusts this computer is told as such: no new connection will open until the
    // user taps Trust, whatever the open one still takes.
    if (feed == feeds_.end() || read.state != "locked") return read;
    const FeedStatus fed = feed->second->status();
    const bool taking = fed.readiness.state == "delivering" && fed.last_delivery &&
                        fed.last_delivery->outcome != Delivery::Outcome::failed;
    if (!taking) return read;
  }
  // Only an explicit false counts. Null, for a phone that could not say, passes on to the feed.
  if (phone.info.value("developer_mode", json()) == json(false)) return developer_mode_off_readiness();
  if (feed != feeds_.end()) {
    DeviceReadiness fed = feed->second->status().readiness;
    // The feed last failed on trust, and the phone has since let itself be read: its
    // feed is trying again.
    if ((fed.state == "locked" || fed.state == "not_trusted") && !phone.read_failure) return connecting_readiness();
    return fed;
  }
  if (auto clear = owed_clears_.find(phone.id); clear != owed_clears_.end() && clear->second.own_feed)
    return clear->second.feed->status().readiness;
  return available_readiness();
}

DeviceRecord DeviceManager::record_of(const Phone& phone) const {
  DeviceRecord record = json::object();
  record["id"] = phone.id;
  record["platform"] = "iOS";
  record["connection_type"] = phone.connection_type;
  for (const char* key : {"name", "model", "ios_version", "version", "trusted", "developer_mode"}) {
    record[key] = phone.info.contains(key) ? phone.info.at(key) : json(nullptr);
  }
  record["chosen"] = contains(chosen_, phone.id);
  record["readiness"] = device_readiness_json(readiness_of(phone));
  auto feed = feeds_.find(phone.id);
  record["last_delivery"] = feed != feeds_.end() ? delivery_json(feed->second->status().last_delivery) : json(nullptr);
  return record;
}

// The position is stored and the feeds are copied under one lock. A feed created before this is in
// the copy, and one created later finds newest_ in sync_feeds, so no chosen phone misses the
// position.
void DeviceManager::offer(const Point& position, std::uint64_t seq) {
  std::vector<std::shared_ptr<PhoneFeed>> feeds;
  {
    MutexLock lock(mutex_);
    simulating_ = true;
    newest_ = std::make_pair(position, seq);
    for (const auto& [id, feed] : feeds_) feeds.push_back(feed);
  }
  for (auto& feed : feeds) feed->offer(position, seq);
}

std::vector<PhoneDelivery> DeviceManager::wait_for_delivery(std::uint64_t seq, double timeout_s) {
  // Someone waits for the answer: a phone that waits for its user (locked, say) is tried
  // at once, so that the answer says what it is now rather than nothing.
  {
    MutexLock lock(mutex_);
    for (const std::string& id : chosen_) {
      if (auto feed = feeds_.find(id); feed != feeds_.end()) feed->second->poke();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
  for (;;) {
    std::uint64_t generation = 0;
    {
      MutexLock lock(delivery_mutex_);
      // The generation is read before the statuses. If a feed reports while they are being
      // checked, the counter has already moved, say from 4 to 5, and the wait below returns at
      // once instead of sleeping through the change.
      generation = delivery_generation_;
    }
    std::vector<PhoneDelivery> out;
    bool all_settled = true;
    {
      MutexLock lock(mutex_);
      for (const std::string& id : chosen_) {
        PhoneDelivery entry;
        entry.id = id;
        entry.name = name_of(id);
        auto feed = feeds_.find(id);
        // An unplugged phone gets its answer immediately and does not hold up the others.
        if (feed == feeds_.end() || !is_listed(id)) {
          entry.outcome = "failed";
          entry.reason = "Your iPhone is disconnected. Plug it back in to follow the simulated location.";
          entry.detail = "not listed by the multiplexer";
          out.push_back(std::move(entry));
          continue;
        }
        const FeedStatus status = feed->second->status();
        // A later position counts as an answer: when waiting for 7, a delivery with number 8
        // settles it. Both numbers are needed, since the outcome reported must belong to position
        // 7 or later and not to an older one.
        if (status.settled >= seq && status.last_delivery && status.last_delivery->seq >= seq) {
          entry.outcome = delivery_outcome_name(status.last_delivery->outcome);
          entry.reason = status.last_delivery->reason;
          entry.detail = status.last_delivery->detail;
        } else {
          entry.outcome = "pending";
          entry.reason = "Your iPhone has not answered yet.";
          all_settled = false;
        }
        out.push_back(std::move(entry));
      }
    }
    // The list is rebuilt on each pass from the current choice. With no phone chosen it is empty
    // and returned at once; with a timeout of zero the statuses are checked exactly once. When the
    // deadline ends the wait, one last pass picks up late answers.
    if (all_settled || std::chrono::steady_clock::now() >= deadline) return out;
    MutexLock lock(delivery_mutex_);
    delivery_changed_.wait_until(lock, deadline, [&] {
      delivery_mutex_.assert_held();
      return delivery_generation_ != generation;
    });
  }
}

PositionDelivery DeviceManager::position_delivery() const {
  MutexLock lock(mutex_);
  return position_delivery_locked();
}

bool DeviceManager::is_listed(const std::string& id) const {
  return std::any_of(listed_.begin(), listed_.end(), [&](const Phone& p) { return p.id == id; });
}

DevicesView DeviceManager::view() const {
  MutexLock lock(mutex_);
  DevicesView view;
  for (const Phone& phone : listed_) {
    view.devices.push_back(record_of(phone));
    if (!chosen_.empty() && phone.id == chosen_.front()) view.active_readiness = readiness_of(phone);
  }
  view.chosen = chosen_;
  if (!chosen_.empty()) view.active_device_id = chosen_.front();
  view.delivery = position_delivery_locked();
  view.multiplexer_error = multiplexer_error_;
  return view;
}

bool DeviceManager::listed_once() const {
  MutexLock lock(mutex_);
  return listed_once_;
}

bool DeviceManager::waiting_for_the_user() const {
  MutexLock lock(mutex_);
  return std::any_of(listed_.begin(), listed_.end(),
                     [](const Phone& p) { return p.read_failure && trust_failure(p.read_failure->code()); });
}

// Reduces all chosen phones to one state, the worst first: failed, then pending, then sent, then
// delivered. With one phone delivered and another pending the result is "pending". Detached phones
// are passed over unless none is attached. It expects mutex_ to be held, so that view can call it
// within its own lock.
PositionDelivery DeviceManager::position_delivery_locked() const {
  PositionDelivery out;
  if (!simulating_ || !newest_) return out;
  if (chosen_.empty()) {
    out.state = "no_phone";
    out.message = listed_.empty() ? "No iPhone is connected. The location moves on the map only."
                                  : "No iPhone is chosen. Choose “Send locations here” on a phone to move it.";
    return out;
  }
  bool any_attached = false, pending = false, sent = false;
  std::string failure;
  for (const std::string& id : chosen_) {
    auto feed = feeds_.find(id);
    if (feed == feeds_.end()) continue;
    const FeedStatus status = feed->second->status();
    if (!status.attached) continue;
    any_attached = true;
    // Tested before pending, so a failed phone stays "failed" while a newer position is on its
    // way. Only the first failing phone, in the order chosen, is named.
    if (status.last_delivery && status.last_delivery->outcome == Delivery::Outcome::failed) {
      if (failure.empty()) failure = name_of(id) + ": " + status.last_delivery->reason;
    } else if (status.settled < newest_->second) {
      pending = true;
    } else if (status.last_delivery && status.last_delivery->outcome == Delivery::Outcome::sent) {
      sent = true;
    }
  }
  if (!any_attached) {
    out.state = "disconnected";
    out.message = "Your iPhone is disconnected. The route goes on on the map; plug it back in to follow it.";
  } else if (!failure.empty()) {
    out.state = "failed";
    out.message = "Not delivered to " + failure;
  } else if (pending) {
    out.state = "pending";
  } else {
    out.state = sent ? "sent" : "delivered";
  }
  return out;
}

// Works in three steps: it collects the phones under the lock, asks all of them for the clear,
// then waits for the answers without the lock. Since every clear is started before the first wait,
// the phones work side by side.
std::vector<PhoneRestore> DeviceManager::restore_all(double timeout_s) {
  struct Asked {
    std::string id;
    std::string name;
    std::shared_ptr<PhoneFeed> feed;
    std::future<ClearOutcome> outcome;
    bool temporary = false;
  };
  std::vector<Asked> asked;
  std::vector<PhoneRestore> out;
  std::vector<std::string> owed;
  {
    MutexLock lock(mutex_);
    // Both are reset before the clears are asked, so that a phone chosen meanwhile is not sent the
    // old position by sync_feeds.
    simulating_ = false;
    newest_.reset();
    std::vector<std::string> holding = chosen_;
    if (options_.simulated) {
      for (const std::string& id : options_.simulated->simulated()) {
        if (!contains(holding, id)) holding.push_back(id);
      }
    }
    for (const std::string& id : holding) {
      const bool holds = options_.simulated && contains(options_.simulated->simulated(), id);
      if (!is_listed(id)) {
        // An unplugged phone that holds a simulated location keeps it until it is back.
        if (holds) {
          owed.push_back(id);
          out.push_back(PhoneRestore{id, name_of(id), "owed",
                                     "Your iPhone is disconnected. Its real location will be restored when you "
                                     "plug it back in.",
                                     "not listed by the multiplexer"});
        }
        // An unplugged phone that holds no simulated location has nothing to restore and gets no
        // entry in the result.
        continue;
      }
      Asked a;
      a.id = id;
      a.name = name_of(id);
      if (auto feed = feeds_.find(id); feed != feeds_.end()) {
        a.feed = feed->second;
      } else {
        a.feed = make_feed(id);
        a.temporary = true;
      }
      asked.push_back(std::move(a));
    }
  }
  for (Asked& a : asked) {
    a.feed->drop_pending();
    a.outcome = a.feed->clear();
  }
  // One deadline serves all phones: with 10 seconds and a first phone that takes 6, the second has
  // 4 left. A phone that answered in the meantime is still read as ready.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
  for (Asked& a : asked) {
    PhoneRestore entry{a.id, a.name, "not_cleared", "", ""};
    if (a.outcome.wait_until(deadline) == std::future_status::ready) {
      ClearOutcome outcome = a.outcome.get();
      if (outcome.cleared) {
        entry.outcome = "cleared";
      } else {
        entry.reason = outcome.reason;
        entry.detail = outcome.detail;
      }
    } else {
      entry.reason = "Your iPhone did not answer. Unplug it, plug it back in and unlock it.";
      entry.detail = "no answer to the clear in time";
    }
    // The set is read again after the wait, so a phone that no longer appears in it is not owed a
    // restore, even if its answer came too late to be reported as cleared.
    if (entry.outcome != "cleared" && options_.simulated &&
        contains(options_.simulated->simulated(), a.id))
      owed.push_back(a.id);
    out.push_back(std::move(entry));
    // Zero wait, because the time allowed for this phone was already spent above.
    if (a.temporary) a.feed->close(0.0);
  }
  if (options_.simulated && !owed.empty()) options_.simulated->owe(owed);
  announce();
  return out;
}

bool DeviceManager::simulating() const {
  MutexLock lock(mutex_);
  return simulating_;
}

void DeviceManager::poke(const std::string& device_id) {
  std::shared_ptr<PhoneFeed> feed;
  {
    MutexLock lock(mutex_);
    if (auto it = feeds_.find(device_id); it != feeds_.end()) feed = it->second;
  }
  if (feed) feed->poke();
  announce();
}

// May run twice, by an explicit call and again from the destructor: the maps are emptied the first
// time, so the second finds no feeds. Only temporary clear feeds are added from owed_clears_, as
// the borrowed ones are already in feeds_.
void DeviceManager::close(double wait_s) {
  std::vector<std::shared_ptr<PhoneFeed>> feeds;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    for (auto& [id, feed] : feeds_) feeds.push_back(feed);
    for (auto& [id, clear] : owed_clears_) {
      if (clear.own_feed) feeds.push_back(clear.feed);
    }
    feeds_.clear();
    owed_clears_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (auto& feed : feeds) {
    // The time is shared, not given to each feed: with 2 seconds and a first close that takes 1.5,
    // the next gets 0.5. Once it has run out, the remaining feeds are still closed, with zero and
    // not a negative wait.
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    feed->close(std::max(0.0, left));
  }
}

}  // namespace velorin
