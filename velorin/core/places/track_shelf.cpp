/*
 * Ids come from a counter that only goes up, so the id of a track already dropped from the front
 * of the deque finds nothing rather than a newer track.
 */
#include "velorin/core/places/track_shelf.h"

namespace velorin {

std::string TrackShelf::put(std::shared_ptr<const Track> track) {
  MutexLock lock(mutex_);
  std::string id = "track-" + std::to_string(next_++);
  kept_.emplace_back(id, std::move(track));
  while (kept_.size() > KEPT) kept_.pop_front();
  return id;
}

std::shared_ptr<const Track> TrackShelf::get(const std::string& id) const {
  MutexLock lock(mutex_);
  if (kept_.empty()) return nullptr;
  if (id.empty()) return kept_.back().second;
  for (const auto& [kept_id, track] : kept_) {
    if (kept_id == id) return track;
  }
  return nullptr;
}

}  // namespace velorin
