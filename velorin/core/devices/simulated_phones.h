#pragma once
// The phones that hold a location Velorin set, and those owed their real location back: a
// phone unplugged while it showed a simulated place keeps showing it, so a restore that
// could not reach it is remembered and delivered when it is plugged in again, by this run
// or a later one. Kept in state.json ("simulated_devices", "restore_owed"); the file is
// written only when a phone joins or leaves a list. Any thread.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velorin/base/mutex.h"

namespace velorin {

class SimulatedPhones {
 public:
  // The lists of `state_path` (the data folder's state.json when none is given).
  explicit SimulatedPhones(std::optional<std::filesystem::path> state_path = std::nullopt);

  // The phone took a simulated location: it holds one, and owes nothing (a new location
  // replaces a restore still owed).
  void note_set(const std::string& udid) EXCLUDES(mutex_);
  // The phone has its real location back.
  void note_cleared(const std::string& udid) EXCLUDES(mutex_);
  // A restore could not reach these phones: they are owed one.
  void owe(const std::vector<std::string>& udids) EXCLUDES(mutex_);

  std::vector<std::string> simulated() const EXCLUDES(mutex_);
  std::vector<std::string> owed() const EXCLUDES(mutex_);
  bool is_owed(const std::string& udid) const EXCLUDES(mutex_);

 private:
  // Writes both lists; a failure is logged (a restore owed is then only remembered
  // until the process ends).
  void save() REQUIRES(mutex_);

  const std::optional<std::filesystem::path> state_path_;
  mutable Mutex mutex_;
  std::set<std::string> simulated_ GUARDED_BY(mutex_);
  std::set<std::string> owed_ GUARDED_BY(mutex_);
};

}  // namespace velorin
