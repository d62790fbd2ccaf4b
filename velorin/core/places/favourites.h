#pragma once
// The user's favourite places, kept in favourites.json in the data folder.
//
// Every operation reads the file afresh; every change rewrites it whole through a
// temporary file of its own and a rename, so a reader sees the old or the new file, never
// half of one. A change (add, update, remove and the merge step of an import) holds the
// file's lock (base/file_lock.h) from its read to its write, so changes from any threads
// or processes never interleave, and returns only once the file is on the disk.
//
// Nothing the user had is lost: an entry of the file that cannot be read as a favourite
// stays in the file as it was (and is counted in list()), and a favourites.json that
// cannot be read at all reads as an empty store and is set aside under a new name
// before the first change. A favourites.json that is a link is written through to its
// target when that lies in the data folder, and refused otherwise. Any thread may call
// these.
//
// The file: {"version": 1, "favourites": [...]}, one member or element per line with an
// indent of one space per level, UTF-8 unescaped, shortest round-trip doubles, no final
// line break. A bare list is read as the favourites as well.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/base/clock.h"
#include "velorin/base/json.h"

namespace velorin::favourites {

inline constexpr size_t MAX_FAVOURITES = 2000;

struct Favourite {
  std::string id;     // 12 lower-case hex digits, given once
  std::string name;   // never empty: the position when no name was given; <= 120 characters
  double lat = 0.0;   // rounded to 7 decimals
  double lon = 0.0;
  std::string group;  // <= 60 characters; empty for none
  std::string note;   // <= 500 characters
  double created_at = 0.0;  // seconds since the Unix epoch

  // {"id", "name", "lat", "lon", "group", "note", "created_at"}, in that order.
  json to_json() const;
};

// A record or change that cannot be stored: a missing or unreadable coordinate, a
// position out of range ("coordinates out of range"), or a full store. what() is the
// sentence for the user.
class FavouriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No favourite has the id given to update().
class FavouriteNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a favourite of a loose record (any of the fields, of any JSON type): converts and
// checks the coordinates, gives a new id when there is none, trims and cuts the texts
// (a name also loses control characters and bidirectional overrides), names an unnamed
// place by its position, rounds the coordinates to 7 decimals and gives a created_at that
// is absent, zero, empty or not finite the value `created_fallback`, or the clock's time
// when there is none. Throws FavouriteError.
Favourite make_favourite(const json& item, const Clock& clock = SystemClock::instance(),
                         std::optional<double> created_fallback = std::nullopt);

// What the favourites list shows.
struct Listing {
  std::vector<Favourite> favourites;
  size_t unreadable_entries = 0;  // entries of the file kept as they are, unread
  // A sentence for the user about what could not be read; empty when everything was.
  std::string notice;
};

class FavouritesStore {
 public:
  explicit FavouritesStore(std::filesystem::path folder, const Clock& clock = SystemClock::instance());

  // The favourites in store order; empty for a missing or unreadable file.
  std::vector<Favourite> load() const;

  // The favourites, with a count of and a notice about what could not be read: entries
  // kept as they are, a whole file that will be set aside, earlier files set aside.
  Listing list() const;

  // Adds a favourite made from a loose record (its id, if any, is ignored).
  // Throws FavouriteError (full store, bad coordinates); nothing is saved then.
  Favourite add(const json& item);

  // Changes "name", "group", "note", "lat" and "lon" of the favourite with that id (other
  // keys are ignored) and keeps its place in the list. Throws FavouriteNotFound or
  // FavouriteError; nothing is saved then. Every change throws FileWriteError when the
  // file cannot be written; the file is then as it was.
  Favourite update(const std::string& fav_id, const json& changes);

  // Removes every favourite whose id is listed; the number removed. Always rewrites.
  size_t remove(const std::vector<std::string>& ids);

  // The whole store as CSV (fmt "csv": header name,lat,lon,group,note, rows ended by
  // CR LF) or, for any other fmt, as JSON {"version": 1, "app": "Velorin", "favourites"}.
  std::string export_text(std::string_view fmt = "json") const;

  // Adds the favourites found in a text: a JSON export or list, else CSV with a header
  // naming lat and lon (or lng), else the first point of every line of free text.
  // Candidates without a group get `group`; positions already stored (to 5 decimals)
  // and candidates beyond the limit are skipped. The number added.
  size_t import_text(std::string_view text, std::string_view group = "");
  // The same, with what became of every candidate.
  struct ImportCounts {
    size_t added = 0;
    size_t already_there = 0;  // a favourite at the same position (to 5 decimals) exists
    size_t unreadable = 0;     // no valid name or position
    size_t over_limit = 0;     // the store was full
  };
  ImportCounts import_with_counts(std::string_view text, std::string_view group = "");

  // The favourites file.
  std::filesystem::path path() const { return folder_ / "favourites.json"; }

 private:
  struct Entry;  // a favourite, or an entry of the file kept as it was
  struct Loaded;
  Loaded read() const;
  std::vector<Entry> load_for_change();
  void save(const std::vector<Entry>& entries);

  std::filesystem::path folder_;
  const Clock& clock_;
};

// The store in the data folder.
FavouritesStore store();

}  // namespace velorin::favourites
