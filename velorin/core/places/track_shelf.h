#pragma once
// The tracks the user has opened, kept whole by the program so that the page (which
// draws a simplified line) and a script can play one by its id without sending its
// points back. The newest few are kept; an older one is let go (a plan playing it keeps
// its own reference). Any thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "velorin/base/mutex.h"
#include "velorin/core/places/track.h"

namespace velorin {

class TrackShelf {
 public:
  static constexpr std::size_t KEPT = 3;

  // Keeps the track and gives its id ("track-1", "track-2", ...).
  std::string put(std::shared_ptr<const Track> track) EXCLUDES(mutex_);
  // The track of that id, or the newest one for an empty id; null when there is none.
  std::shared_ptr<const Track> get(const std::string& id) const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const Track>>> kept_ GUARDED_BY(mutex_);
  std::size_t next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace velorin
