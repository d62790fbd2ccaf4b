#pragma once
// The user's favourite places, kept in favourites.json in the data folder.
//
// Every operation reads the file afresh; every change rewrites it whole through
// favourites.tmp and a rename, so a reader sees the old or the new file, never half of
// one. Changes (add, update, remove and the merge step of an import) take one lock for
// the whole process and never interleave. A favourites.json that exists but cannot be
// read reads as an empty store; before the first change replaces it, it is set aside
// under a new name, so nothing the user had is lost. Any thread may call these.
//
// The file: {"version": 1, "favourites": [...]}, one member or element per line with an
// indent of one space per level, UTF-8 unescaped, shortest round-trip doubles, no final
// line break. A bare list is read as the favourites as well.
#include <cstddef>
#include <filesystem>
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
// checks the coordinates, gives a new id when there is none, trims and cuts the texts,
// names an unnamed place by its position, rounds the coordinates to 7 decimals and
// stamps created_at with the clock's time when there is none. Throws FavouriteError.
Favourite make_favourite(const json& item, const Clock& clock = SystemClock::instance());

class FavouritesStore {
 public:
  explicit FavouritesStore(std::filesystem::path folder, const Clock& clock = SystemClock::instance());

  // The favourites in store order; empty for a missing or unreadable file.
  std::vector<Favourite> load() const;

  // Adds a favourite made from a loose record (its id, if any, is ignored).
  // Throws FavouriteError (full store, bad coordinates); nothing is saved then.
  Favourite add(const json& item);

  // Changes "name", "group", "note", "lat" and "lon" of the favourite with that id (other
  // keys are ignored) and keeps its place in the list. Throws FavouriteNotFound or
  // FavouriteError; nothing is saved then.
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

  // The favourites file.
  std::filesystem::path path() const { return folder_ / "favourites.json"; }

 private:
  struct Loaded;
  Loaded read() const;
  std::vector<Favourite> load_for_change();
  void save(const std::vector<Favourite>& favourites);

  std::filesystem::path folder_;
  const Clock& clock_;
};

// The store in the data folder.
FavouritesStore store();

}  // namespace velorin::favourites
