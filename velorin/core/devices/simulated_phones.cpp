/*
 * Keeps two sets of phone ids in memory and mirrors them to a JSON state file. The constructor
 * loads both; after that note_set, note_cleared and owe change them under one mutex and call
 * save() when a set really changed. A phone added by owe sits in both sets until note_set takes it
 * off the owed one or note_cleared takes it off both.
 */
#include "velorin/core/devices/simulated_phones.h"

#include "velorin/base/logging.h"
#include "velorin/base/state_file.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.device_manager");

constexpr const char* kSimulatedKey = "simulated_devices";
constexpr const char* kOwedKey = "restore_owed";

// A missing key or a value that is not an array gives an empty set. Entries that are not strings,
// or are empty, are skipped and duplicates collapse: ["a", "", 5, "a"] gives {"a"}.
std::set<std::string> read_list(const json& state, const char* key) {
  std::set<std::string> out;
  auto it = state.find(key);
  if (it == state.end() || !it->is_array()) return out;
  for (const json& item : *it) {
    if (item.is_string() && !item.get<std::string>().empty()) out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

SimulatedPhones::SimulatedPhones(std::optional<std::filesystem::path> state_path) : state_path_(std::move(state_path)) {
  std::optional<json> state;
  try {
    state = state_path_ ? state_file::read(*state_path_) : state_file::read();
  } catch (const std::exception& e) {
    logger.warning("Could not read the phones owed a restore: {}", e.what());
  }
  // Without a readable object both lists start empty, so a failed read does not stop construction.
  if (!state || !state->is_object()) return;
  MutexLock lock(mutex_);
  simulated_ = read_list(*state, kSimulatedKey);
  owed_ = read_list(*state, kOwedKey);
}

void SimulatedPhones::note_set(const std::string& udid) {
  MutexLock lock(mutex_);
  // Both changes run before the test; written inside the || the erase would be skipped whenever
  // the insert succeeded.
  const bool added = simulated_.insert(udid).second;
  const bool forgiven = owed_.erase(udid) > 0;
  if (added || forgiven) save();
}

void SimulatedPhones::note_cleared(const std::string& udid) {
  MutexLock lock(mutex_);
  const bool removed = simulated_.erase(udid) > 0;
  const bool paid = owed_.erase(udid) > 0;
  if (removed || paid) save();
}

void SimulatedPhones::owe(const std::vector<std::string>& udids) {
  MutexLock lock(mutex_);
  bool changed = false;
  for (const std::string& udid : udids) {
    // |= evaluates both inserts, so a phone already owed but absent from the simulated list, as a
    // loaded file may have it, is still added there.
    changed |= owed_.insert(udid).second;
    changed |= simulated_.insert(udid).second;
  }
  if (changed) save();
}

std::vector<std::string> SimulatedPhones::simulated() const {
  MutexLock lock(mutex_);
  return {simulated_.begin(), simulated_.end()};
}

std::vector<std::string> SimulatedPhones::owed() const {
  MutexLock lock(mutex_);
  return {owed_.begin(), owed_.end()};
}

bool SimulatedPhones::is_owed(const std::string& udid) const {
  MutexLock lock(mutex_);
  return owed_.count(udid) > 0;
}

void SimulatedPhones::save() {
  const json simulated(std::vector<std::string>(simulated_.begin(), simulated_.end()));
  const json owed(std::vector<std::string>(owed_.begin(), owed_.end()));
  // Sets just these two keys in the object it is handed. The write happens with mutex_ held, so
  // saves reach the file in the order of the changes.
  auto change = [&](json& state) {
    state[kSimulatedKey] = simulated;
    state[kOwedKey] = owed;
  };
  try {
    if (state_path_) state_file::update(*state_path_, change);
    else state_file::update(change);
  } catch (const std::exception& e) {
    logger.warning("Could not save the phones owed a restore: {}", e.what());
  }
}

}  // namespace velorin
