/*
 * Turns loose JSON records and pasted text into checked favourites and keeps them in one JSON
 * file. make_favourite is the single gate: records read, added, changed or imported pass through
 * it, so its limits hold for each. read() splits the file into favourites and entries it could not
 * read; a change takes the lock, gets those entries from load_for_change, edits them in memory and
 * hands the whole list to save. The lock must be held across these steps, since the file is the
 * only shared state. An import builds its candidates before it takes the lock.
 */
#include "velorin/core/places/favourites.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <random>
#include <set>
#include <system_error>
#include <chrono>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "velorin/core/places/coords.h"
#include "velorin/core/places/track.h"
#include "velorin/base/decimal.h"
#include "velorin/base/file_io.h"
#include "velorin/base/file_lock.h"
#include "velorin/base/json_text.h"
#include "velorin/base/json_values.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/rounding.h"
#include "velorin/base/utf8.h"

namespace velorin::favourites {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("velorin.favourites");

// Applied in make_favourite, so they also hold for records read from the file: a longer text there
// is cut on reading, and the cut text is what the next save writes.
constexpr size_t NAME_MAX_CHARS = 120;
constexpr size_t GROUP_MAX_CHARS = 60;
constexpr size_t NOTE_MAX_CHARS = 500;

// A double from a JSON number, true/false, or a text holding a decimal literal with
// white space round it ("inf" and "nan" included); throws FavouriteError otherwise.
double to_double(const json& value, const char* key) {
  // The message of each throw names the key, since the same conversion serves lat, lon and
  // created_at. Booleans reach the first case only for created_at, because make_favourite turns
  // them away for the coordinates beforehand.
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: {
      const std::string& raw = value.get_ref<const std::string&>();
      if (std::optional<double> v = parse_decimal(utf8::trim(raw))) return *v;
      throw FavouriteError(fmt::format("{} is not a number: '{}'", key, raw));
    }
    case json::value_t::null: throw FavouriteError(fmt::format("{} is missing", key));
    default: throw FavouriteError(fmt::format("{} must be a number, not {}", key, value.type_name()));
  }
}

// Absent or empty values become "", others their text; then trimmed and cut.
std::string clean_text(const json& value, size_t max_chars) {
  if (!truthy(value)) return {};
  // Trimming comes before the cut, so blanks in front use up none of max_chars.
  std::string text = utf8::sanitize(to_text(value));
  return std::string(utf8::cut(utf8::trim(text), max_chars));
}

// Characters a name must not carry: C0 and C1 controls (NUL included) and the
// bidirectional embeddings, overrides and isolates, which would let a name show as
// something other than what it holds.
bool hidden_in_names(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// A name as clean_text gives it, without those characters; a line break or tab in it
// becomes a space, so the words on either side stay apart.
std::string clean_name(const json& value) {
  if (!truthy(value)) return {};
  std::string text = utf8::sanitize(to_text(value));
  std::string shown;
  // decode moves i past one character, so the bytes from start to i are copied as they stood. "a",
  // tab, "b" becomes "a b", while "a", U+202E, "b" becomes "ab". Filtering before the cut means
  // that dropped characters do not count towards the limit.
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = utf8::decode(text, i);
    if (!hidden_in_names(cp)) shown.append(text, start, i - start);
    else if (utf8::is_whitespace(cp)) shown += ' ';
  }
  return std::string(utf8::cut(utf8::trim(shown), NAME_MAX_CHARS));
}

// The mask keeps 48 bits, which is 12 hex digits, and the format pads with zeros so that small
// values have the same length. The generator is per thread, so concurrent callers need no lock.
// Uniqueness rests on chance; nothing is looked up in the store.
std::string new_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:012x}", random() & 0xFFFFFFFFFFFFull);
}

// Five decimals, as in "51.50000, -0.12000". The longest result for a valid position is 21
// characters, "-90.00000, -180.00000", far below the name limit.
std::string position_name(double lat, double lon) { return fmt::format("{:.5f}, {:.5f}", lat, lon); }

// Used by both save and the JSON export, so a change of layout here changes the stored file as
// well as what is exported.
std::string text_of_file(const json& top) {
  return to_json_text(top, {.indent = 1, .ensure_ascii = false});
}

json list_json(const std::vector<Favourite>& favourites) {
  json list = json::array();
  for (const Favourite& f : favourites) list.push_back(f.to_json());
  return list;
}

// --- CSV -------------------------------------------------------------------------------

// Comma-separated rows with double-quote quoting; rows end at LF, CR LF or CR outside
// quotes, and blank lines give no row. Malformed: a quoted field left open at the end,
// or a closing quote followed by anything but a comma or the end of the row.
struct CsvRows {
  std::vector<std::vector<std::string>> rows;
  bool malformed = false;
};

// Walks the text once, byte by byte. The delimiters are ASCII and cannot occur inside a multi-byte
// UTF-8 character, so such characters pass through whole. On malformed input it returns at once,
// with the rows finished so far.
CsvRows read_csv(std::string_view text) {
  CsvRows out;
  std::vector<std::string> row;
  std::string field;
  bool in_row = false;  // something of the current row has been read
  size_t i = 0;
  auto end_field = [&] {
    // The field is moved from, which leaves its content unspecified, so it is cleared before the
    // next one is built.
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    // Without this test a blank line would give a row with one empty field. It also makes the call
    // after the loop harmless when the text ended with a line break.
    if (in_row) {
      end_field();
      out.rows.push_back(std::move(row));
      row.clear();
    }
    in_row = false;
  };
  while (i < text.size()) {
    char c = text[i];
    // A quote opens a quoted field only at the start of a field; in ab"c it is an ordinary
    // character. Looking at text[i - 1] is within bounds because in_row is set only after a
    // character has been read.
    if (c == '"' && field.empty() && (!in_row || text[i - 1] == ',')) {
      // A quoted field: up to the closing quote, "" standing for one quote.
      in_row = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // Two quotes in a row are tested first, so "a""b" reads as a"b; a quote standing alone
          // ends the field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += text[i++];
      }
      if (!closed || (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')) {
        out.malformed = true;
        return out;
      }
      // The field is not ended here: the comma, line break or end of text that follows does it,
      // just as for an unquoted field.
      continue;
    }
    if (c == ',') {
      in_row = true;
      end_field();
      ++i;
    } else if (c == '\n' || c == '\r') {
      end_row();
      ++i;
      // The LF of a CR LF pair is skipped along with its CR, so the pair counts as one line end.
      if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
    } else {
      in_row = true;
      field += c;
      ++i;
    }
  }
  // Closes the last row when the text does not end with a line break.
  end_row();
  return out;
}

// The counterpart of read_csv: a value with a comma, quote or line break is wrapped and its quotes
// doubled, so a "b", c is written as "a ""b"", c" and reads back unchanged.
std::string csv_field(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// --- the import forms ------------------------------------------------------------------

std::vector<json> json_candidates(std::string_view text) {
  std::vector<json> candidates;
  if (!text.starts_with('{') && !text.starts_with('[')) return candidates;
  json parsed = parse_json_text(text);
  if (parsed.is_discarded()) return candidates;
  json entries;
  if (parsed.is_object()) entries = field(parsed, "favourites");
  else entries = std::move(parsed);
  if (!entries.is_array()) return candidates;
  for (json& entry : entries) {
    // An entry without both keys is dropped here and so never appears in the import's unreadable
    // count; one whose lat or lon has a bad value does, because make_favourite rejects it later.
    if (entry.is_object() && entry.contains("lat") && entry.contains("lon")) candidates.push_back(std::move(entry));
  }
  return candidates;
}

// The named places of a GPX, KML or GeoJSON file (waypoints, Placemarks with a Point,
// Point features); none when the text is not such a file or cannot be read.
std::vector<json> place_file_candidates(std::string_view text, std::string_view group) {
  std::vector<json> candidates;
  const bool xml = text.starts_with('<');
  // A cheap test that keeps other JSON objects away from the track reader; the real decision is
  // left to read_track_text.
  const bool geojson = text.starts_with('{') && text.find("\"type\"") != std::string_view::npos;
  if (!xml && !geojson) return candidates;
  TrackFile file;
  try {
    file = read_track_text(text);
  } catch (const TrackFormatError&) {
    return candidates;
  }
  for (const NamedPlace& place : file.places) {
    json candidate = json::object();
    candidate["name"] = place.name;
    candidate["lat"] = place.lat;
    candidate["lon"] = place.lon;
    candidate["group"] = std::string(group);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Needs a comma in the first line and a header naming lat and lon or lng; otherwise it gives
// nothing, so that ordinary prose with commas goes on to the free-text form. Header names are
// compared trimmed and in lower case, so " Lat" matches.
std::vector<json> csv_candidates(std::string_view text, std::string_view group) {
  std::vector<json> candidates;
  if (text.empty()) return candidates;
  std::vector<std::string_view> lines = utf8::split_lines(text);
  if (lines.empty() || lines.front().find(',') == std::string_view::npos) return candidates;
  CsvRows csv = read_csv(text);
  if (csv.malformed || csv.rows.empty()) return candidates;

  std::vector<std::string> header;
  for (const std::string& name : csv.rows.front()) header.push_back(utf8::ascii_lower(utf8::trim(name)));
  auto has = [&](std::string_view name) { return std::find(header.begin(), header.end(), name) != header.end(); };
  if (!has("lat") || !(has("lon") || has("lng"))) return candidates;

  for (size_t r = 1; r < csv.rows.size(); ++r) {
    const std::vector<std::string>& values = csv.rows[r];
    std::unordered_map<std::string, std::string> row;  // a later column of the same name wins
    // A row may be shorter or longer than the header: missing columns stay absent and surplus
    // values are ignored.
    for (size_t c = 0; c < header.size() && c < values.size(); ++c) {
      if (!header[c].empty()) row[header[c]] = values[c];
    }
    // The values stay text and a missing column becomes null; the conversion and its errors are
    // left to make_favourite, so one bad row is counted and the others still go in.
    auto get = [&](const char* name) -> json {
      auto it = row.find(name);
      return it == row.end() ? json() : json(it->second);
    };
    // An empty cell counts as missing here, so a blank name falls back to title, a blank lon to
    // lng and a blank group to the one the caller gave.
    auto either = [&](const char* first, json fallback) {
      json v = get(first);
      return truthy(v) ? v : fallback;
    };
    json candidate = json::object();
    candidate["name"] = either("name", get("title"));
    candidate["lat"] = get("lat");
    candidate["lon"] = either("lon", get("lng"));
    candidate["group"] = either("group", json(std::string(group)));
    candidate["note"] = either("note", json(""));
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::vector<json> free_text_candidates(std::string_view text, std::string_view group) {
  std::vector<json> candidates;
  for (std::string_view line : utf8::split_lines(text)) {
    // Each line is parsed alone with a limit of 1: a second point on the line is ignored, and a
    // pair split over two lines is not joined.
    std::vector<Point> points = coords::parse_coordinates(line, 1);
    if (points.empty()) continue;
    json candidate = json::object();
    // The empty name makes make_favourite name the place by its position.
    candidate["name"] = "";
    candidate["lat"] = points.front().lat;
    candidate["lon"] = points.front().lon;
    candidate["group"] = std::string(group);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Two favourites count as the same place when these rounded pairs are equal: 51.123456 and
// 51.123461 both give 51.12346. This is a grid and not a distance, so 51.123454 and 51.123456 get
// different keys although they lie closer together.
std::pair<double, double> position_key(const Favourite& f) { return {round_to(f.lat, 5), round_to(f.lon, 5)}; }

std::string local_time_stamp(double wall) {
  time_t seconds = static_cast<time_t>(wall);
  struct tm parts {};
#if defined(_WIN32)
  // The Windows function takes the destination first, the POSIX one the source first.
  localtime_s(&parts, &seconds);
#else
  localtime_r(&seconds, &parts);
#endif
  char buf[32];
  // Eight digits, a hyphen and six digits make 15 characters, so the buffer has room to spare; the
  // form has no colon, which Windows does not allow in file names.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &parts);
  return buf;
}

}  // namespace

json Favourite::to_json() const {
  json record = json::object();
  record["id"] = id;
  record["name"] = name;
  record["lat"] = lat;
  record["lon"] = lon;
  record["group"] = group;
  record["note"] = note;
  record["created_at"] = created_at;
  return record;
}

Favourite make_favourite(const json& item, const Clock& clock, std::optional<double> created_fallback) {
  if (!item.is_object()) throw FavouriteError("a favourite must be an object");
  // true or false is no position, even where a number would be read from it.
  for (const char* key : {"lat", "lon"}) {
    if (field(item, key).is_boolean()) throw FavouriteError(fmt::format("{} is not a number", key));
  }
  double lat = to_double(field(item, "lat"), "lat");
  double lon = to_double(field(item, "lon"), "lon");
  // Written as a negated "in range" so that NaN is refused too: comparisons with NaN are false,
  // and the negation turns that into the throw. Infinities fail the bounds themselves.
  if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) throw FavouriteError("coordinates out of range");

  Favourite f;
  const json& id = field(item, "id");
  // An id that is present is kept as text without a check of its form. Update relies on this to
  // keep the id; add and import erase it first to get a new one.
  f.id = truthy(id) ? to_text(id) : new_id();
  f.name = clean_name(field(item, "name"));
  if (f.name.empty()) f.name = std::string(utf8::cut(position_name(lat, lon), NAME_MAX_CHARS));
  f.group = clean_text(field(item, "group"), GROUP_MAX_CHARS);
  f.note = clean_text(field(item, "note"), NOTE_MAX_CHARS);
  f.lat = round_to(lat, 7);
  f.lon = round_to(lon, 7);
  // A missing or meaningless time ("nan") is given once and then kept: the caller's
  // fallback for a record read from the file, so that every read gives the same value.
  const json& created = field(item, "created_at");
  // Unlike a missing time, a created_at that is not a number at all throws, so such a record is
  // rejected as a whole.
  double when = truthy(created) ? to_double(created, "created_at") : 0.0;
  if (!std::isfinite(when) || when == 0.0) when = created_fallback.value_or(clock.wall());
  f.created_at = when;
  return f;
}

// One entry of the file: a favourite, or what could not be read as one, kept as it was.
struct FavouritesStore::Entry {
  std::optional<Favourite> favourite;
  json kept;
};

// What reading the file found.
struct FavouritesStore::Loaded {
  enum class State { Missing, Read, Unreadable } state = State::Missing;
  std::string reason;  // why it is unreadable
  std::vector<Entry> entries;

  // Callable only on an expiring Loaded, because it moves the favourites out and leaves the
  // entries hollow. Take counts from entries before calling it, as list() does.
  std::vector<Favourite> favourites() && {
    std::vector<Favourite> out;
    for (Entry& e : entries) {
      if (e.favourite) out.push_back(std::move(*e.favourite));
    }
    return out;
  }
};

namespace {

// The file's modification time in seconds since 1970, with its fraction.
std::optional<double> modified_time(const fs::path& file) {
#if defined(_WIN32)
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch than 1970, hence the conversion to system time before
  // the seconds are taken.
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
#else
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Joins whole seconds and nanoseconds: 100 s and 250000000 ns give 100.25.
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

}  // namespace

FavouritesStore::FavouritesStore(fs::path folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

FavouritesStore::Loaded FavouritesStore::read() const {
  Loaded loaded;
  fs::path file = path();
  std::error_code ec;
  // Looks at the name itself without following a link, so a link whose target is gone is not taken
  // for a missing file; it goes on and ends as unreadable.
  if (!fs::exists(fs::symlink_status(file, ec))) return loaded;
  // Set before the checks, so each early return below needs to give only its reason; the state
  // becomes Read once the list has been found.
  loaded.state = Loaded::State::Unreadable;
  // Entries without a usable time get the file's own time: the same at every read until
  // the next change writes it down.
  std::optional<double> file_time = modified_time(file);
  std::optional<std::string> text = read_file(file);
  if (!text) {
    loaded.reason = "it cannot be read";
    return loaded;
  }
  // These three bytes are themselves valid UTF-8, so the check below would let them through.
  if (text->starts_with("\xEF\xBB\xBF")) {
    loaded.reason = "it starts with a byte-order mark";
    return loaded;
  }
  if (!utf8::is_valid(*text)) {
    loaded.reason = "it is not UTF-8";
    return loaded;
  }
  json top = parse_json_text(*text);
  if (top.is_discarded()) {
    loaded.reason = "it is not JSON";
    return loaded;
  }
  // Static because list may point at it after the block below has ended.
  static const json no_entries = json::array();
  const json* list = &top;
  if (top.is_object()) {
    // Only the layout written here is read; any other (a later version, other members)
    // is left for whoever wrote it rather than read as an empty store.
    auto version = top.find("version");
    // A missing version is accepted, and 1 and 1.0 are equal here, but the text "1" is refused.
    if (version != top.end() && !(version->is_number() && version->get<double>() == 1.0)) {
      loaded.reason = "it has a layout this version does not know (version " + to_text(*version) + ")";
      return loaded;
    }
    auto it = top.find("favourites");
    if (it == top.end()) {
      // An object without "favourites" passes only when it holds nothing but version and app: {}
      // is an empty store, while {"version": 1, "places": []} is unreadable and so will be set
      // aside, not overwritten.
      for (auto member = top.begin(); member != top.end(); ++member) {
        if (member.key() != "version" && member.key() != "app") {
          loaded.reason = "it has a layout this version does not know";
          return loaded;
        }
      }
    }
    list = it != top.end() ? &*it : &no_entries;
  }
  const json& entries = *list;
  if (!entries.is_array()) {
    loaded.reason = "it holds no list of favourites";
    return loaded;
  }
  loaded.state = Loaded::State::Read;
  for (const json& entry : entries) {
    try {
      loaded.entries.push_back(Entry{make_favourite(entry, clock_, file_time), json()});
    } catch (const FavouriteError&) {
      // One bad entry does not make the file unreadable; its JSON is copied unchanged and the loop
      // goes on.
      loaded.entries.push_back(Entry{std::nullopt, entry});
    }
  }
  return loaded;
}

std::vector<Favourite> FavouritesStore::load() const { return read().favourites(); }

Listing FavouritesStore::list() const {
  Loaded loaded = read();
  Listing listing;
  std::vector<std::string> notes;
  if (loaded.state == Loaded::State::Unreadable) {
    notes.push_back("favourites.json could not be read (" + loaded.reason +
                    "); it is left as it is and will be kept under another name when the favourites next change.");
  }
  for (const Entry& e : loaded.entries) {
    if (!e.favourite) ++listing.unreadable_entries;
  }
  if (listing.unreadable_entries == 1) {
    notes.push_back("1 entry in favourites.json could not be read and was kept as it is.");
  } else if (listing.unreadable_entries > 1) {
    notes.push_back(fmt::format("{} entries in favourites.json could not be read and were kept as they are.",
                                listing.unreadable_entries));
  }
  std::vector<std::string> aside;
  std::error_code ec;
  // A folder that cannot be listed ends the loop through ec, so listing the favourites still works
  // and only this note is left out.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // This prefix and suffix must match the names load_for_change gives, or files set aside would
    // no longer be mentioned.
    if (name.starts_with("favourites.unreadable-") && name.ends_with(".json")) aside.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the notice the same from one call to the next.
  std::sort(aside.begin(), aside.end());
  if (!aside.empty()) {
    std::string names;
    for (const std::string& name : aside) names += (names.empty() ? "" : ", ") + name;
    notes.push_back("An earlier favourites.json that could not be read was kept as " + names + ".");
  }
  for (const std::string& note : notes) listing.notice += (listing.notice.empty() ? "" : " ") + note;
  listing.favourites = std::move(loaded).favourites();
  return listing;
}

// Loads before a change, under the file's lock. An unreadable file is moved aside first,
// so the change that follows cannot overwrite what the user had.
std::vector<FavouritesStore::Entry> FavouritesStore::load_for_change() {
  Loaded loaded = read();
  // A missing file comes back here as an empty list, so the first change creates the store.
  if (loaded.state != Loaded::State::Unreadable) return std::move(loaded.entries);
  fs::path file = path();
  std::string stamp = local_time_stamp(clock_.wall());
  fs::path aside;
  std::error_code ec;
  // Two files set aside within the same second would get the same stamp, so the later one gets -1,
  // then -2 and so on. The free name matters because a POSIX rename replaces an existing target
  // without a word.
  for (int n = 0;; ++n) {
    aside = folder_ / (n == 0 ? fmt::format("favourites.unreadable-{}.json", stamp)
                              : fmt::format("favourites.unreadable-{}-{}.json", stamp, n));
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
  }
#if defined(_WIN32)
  fs::rename(file, aside, ec);
  if (ec) throw FileWriteError(file, ec);  // nothing is changed then
#else
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    throw FileWriteError(file, std::error_code(errno, std::generic_category()));  // nothing is changed then
  }
#endif
  logger.warning("favourites.json could not be used ({}); it was kept as {} and a new list was started",
                 loaded.reason, aside.filename().string());
  return {};
}

void FavouritesStore::save(const std::vector<Entry>& entries) {
  json list = json::array();
  // Entries go out in list order, unreadable ones among them, so neither their place nor that of
  // the favourites shifts.
  for (const Entry& e : entries) list.push_back(e.favourite ? e.favourite->to_json() : e.kept);
  json top = json::object();
  top["version"] = 1;
  top["favourites"] = std::move(list);
  write_file_atomically(path(), text_of_file(top), {.owner_only = true, .durable = true, .links_within = folder_});
}

namespace {

// Takes any list through auto because Entry is a private type of the store, which a free function
// cannot name. Entries kept unread are not counted, so they use up none of MAX_FAVOURITES.
size_t count_favourites(const auto& entries) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.favourite.has_value(); }));
}

}  // namespace

Favourite FavouritesStore::add(const json& item) {
  FileLock lock(path());
  std::vector<Entry> entries = load_for_change();
  if (count_favourites(entries) >= MAX_FAVOURITES) {
    throw FavouriteError(fmt::format("You can keep up to {} favourites.", MAX_FAVOURITES));
  }
  // The item is copied so that its id can be erased; anything that is not an object is treated as
  // an empty record.
  json record = item.is_object() ? item : json::object();
  record.erase("id");
  Favourite f = make_favourite(record, clock_);
  entries.push_back(Entry{f, json()});
  save(entries);
  return f;
}

Favourite FavouritesStore::update(const std::string& fav_id, const json& changes) {
  FileLock lock(path());
  std::vector<Entry> entries = load_for_change();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return e.favourite && e.favourite->id == fav_id; });
  if (it == entries.end()) throw FavouriteNotFound("That favourite no longer exists.");
  // Starting from the full record carries the id and created_at over. The result passes the same
  // checks as a new favourite, so changing the name to an empty text gives the position as name
  // again.
  json merged = it->favourite->to_json();
  if (changes.is_object()) {
    for (const char* key : {"name", "group", "note", "lat", "lon"}) {
      auto change = changes.find(key);
      if (change != changes.end()) merged[key] = *change;
    }
  }
  // If this throws, only the list in memory is dropped, since save has not run yet.
  it->favourite = make_favourite(merged, clock_);
  save(entries);
  return *it->favourite;
}

size_t FavouritesStore::remove(const std::vector<std::string>& ids) {
  FileLock lock(path());
  std::vector<Entry> entries = load_for_change();
  // A set, so an id listed twice does no harm and the lookup stays quick for long lists.
  std::set<std::string> gone(ids.begin(), ids.end());
  size_t before = entries.size();
  // Unread entries have no id to match and so stay; the difference in size is therefore the number
  // of favourites removed.
  std::erase_if(entries, [&](const Entry& e) { return e.favourite && gone.count(e.favourite->id) > 0; });
  save(entries);
  return before - entries.size();
}

std::string FavouritesStore::export_text(std::string_view fmt) const {
  // Only readable favourites are exported; entries kept unread stay behind in the file.
  std::vector<Favourite> favourites = load();
  if (fmt == "csv") {
    // These column names are ones csv_candidates looks for, so the export can be imported again.
    // The id and created_at are not in it, so an import gives new ones.
    std::string out = "name,lat,lon,group,note\r\n";
    for (const Favourite& f : favourites) {
      out += csv_field(f.name);
      out += ',';
      out += format_double(f.lat);
      out += ',';
      out += format_double(f.lon);
      out += ',';
      out += csv_field(f.group);
      out += ',';
      out += csv_field(f.note);
      out += "\r\n";
    }
    return out;
  }
  json top = json::object();
  top["version"] = 1;
  top["app"] = "Velorin";
  top["favourites"] = list_json(favourites);
  return text_of_file(top);
}

size_t FavouritesStore::import_text(std::string_view raw, std::string_view group) {
  return import_with_counts(raw, group).added;
}

FavouritesStore::ImportCounts FavouritesStore::import_with_counts(std::string_view raw, std::string_view group) {
  std::string_view text = utf8::trim(raw);
  std::vector<json> candidates = json_candidates(text);
  if (candidates.empty()) candidates = place_file_candidates(text, group);
  // Text starting with "<" that gave no places is not tried as CSV, since markup may well contain
  // commas; it goes straight to the free-text search.
  if (candidates.empty() && !text.starts_with('<')) candidates = csv_candidates(text, group);
  if (candidates.empty()) candidates = free_text_candidates(text, group);

  // Taken only now, so that parsing a long text does not hold up other changes.
  FileLock lock(path());
  std::vector<Entry> entries = load_for_change();
  std::set<std::pair<double, double>> positions;
  for (const Entry& e : entries) {
    if (e.favourite) positions.insert(position_key(*e.favourite));
  }
  size_t stored = count_favourites(entries);
  ImportCounts counts;
  for (json& candidate : candidates) {
    // A new id is given instead, so importing an export cannot bring in an id that is already in
    // the store.
    candidate.erase("id");
    // Needed for JSON entries, which come with whatever group they had; the other forms have
    // already filled it in.
    if (!truthy(field(candidate, "group"))) candidate["group"] = std::string(group);
    Favourite f;
    try {
      f = make_favourite(candidate, clock_);
    } catch (const FavouriteError&) {
      ++counts.unreadable;
      continue;
    }
    // Inserting tests and records the position in one step, so a place repeated within the text
    // counts as already there from its second appearance. This comes before the limit, so a stored
    // place is reported as such even when the store is full.
    if (!positions.insert(position_key(f)).second) {
      ++counts.already_there;
      continue;
    }
    if (stored >= MAX_FAVOURITES) {
      // Takes back the position just recorded, as the place was not stored. With a full store, the
      // same new place given twice thus counts as two over the limit, not one over and one already
      // there.
      positions.erase(position_key(f));
      ++counts.over_limit;
      continue;
    }
    entries.push_back(Entry{std::move(f), json()});
    ++stored;
    ++counts.added;
  }
  // Runs even when nothing was added, so an import always rewrites the file.
  save(entries);
  return counts;
}

// Builds a new object at each call, which is cheap because nothing is cached; separate stores for
// the folder meet through the file and its lock.
FavouritesStore store() { return FavouritesStore(paths::data_dir()); }

}  // namespace velorin::favourites
