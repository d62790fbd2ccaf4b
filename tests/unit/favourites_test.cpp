/*
 * Checks the favourites store against real files in a temporary folder, with a manual clock so
 * that creation times are exact. Records go in through add, update and import, are cleaned on the
 * way, and are then compared both through load or list and in the raw text of favourites.json.
 * Much of the code guards what must survive a change: entries that cannot be read, whole files
 * that cannot be read, and additions made at the same time by other threads or processes. Stores
 * opened on the same folder share that one file, and several tests rely on this.
 */
#include "velorin/core/places/favourites.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "velorin/base/file_io.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"

namespace velorin::favourites {
namespace {

namespace fs = std::filesystem;

using tests::TempDir;

// Readers of `records` take the same public mutex that write() holds.
class CapturedLog : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    records.push_back(r);
  }
  std::mutex mutex;
  std::vector<log::Record> records;
};

// A file that cannot be read gives a marker text instead of an error, so a comparison fails with a
// visible value.
std::string read_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }

class FavouritesTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The second value is the wall time that new favourites get as created_at. Its fraction, .25, is
  // exact in binary, so it can be compared and printed without rounding.
  ManualClock clock{1000.0, 1'700'000'000.25};
  // Built from the folder and the clock, so it has to be declared after both.
  FavouritesStore store{dir.path(), clock};

  fs::path file() const { return dir.path() / "favourites.json"; }

  // A store file with n favourites at distinct positions.
  void write_store(size_t n) {
    json list = json::array();
    // Latitudes rise by 0.001, from 10.0 to 11.999 for 2000 entries. They stay distinct at the 5
    // decimals by which an import recognises a place it already has.
    for (size_t i = 0; i < n; ++i) {
      list.push_back({{"id", "id" + std::to_string(i)}, {"name", "p"}, {"lat", 10.0 + i * 0.001}, {"lon", 20.0},
                      {"group", ""}, {"note", ""}, {"created_at", 1.5}});
    }
    // Goes straight to the file, so neither add nor its limit check takes part in the preparation.
    write_file_atomically(file(), json{{"version", 1}, {"favourites", list}}.dump());
  }
};

TEST_F(FavouritesTest, AddCleansTheRecordAndWritesTheFileExactly) {
  // The given id is ignored in favour of 12 new hex digits, the latitude is accepted as text with
  // spaces around it, and the missing name is made from the coordinates at 5 decimals.
  Favourite f = store.add({{"id", "mine"}, {"lat", " 30.0444 "}, {"lon", 31.2357}, {"group", "  Trips "}});
  EXPECT_TRUE(std::regex_match(f.id, std::regex("[0-9a-f]{12}"))) << f.id;
  EXPECT_EQ(f.name, "30.04440, 31.23570");
  EXPECT_EQ(f.lat, 30.0444);
  EXPECT_EQ(f.lon, 31.2357);
  EXPECT_EQ(f.group, "Trips");
  EXPECT_EQ(f.note, "");
  EXPECT_EQ(f.created_at, 1'700'000'000.25);

  // Here a creation time is given, so it is kept instead of the clock's. It goes in as an integer
  // and, like the latitude 30, is written as a decimal number.
  Favourite g = store.add({{"name", "Caf\u00E9 \u2615"}, {"lat", 30}, {"lon", -0.123456789}, {"note", "a \"b\""},
                           {"created_at", 1700000000}});
  // Coordinates are rounded to 7 decimals: -0.123456789 becomes -0.1234568.
  EXPECT_EQ(g.lon, -0.1234568);
  // The whole text is compared, which fixes the key order, the one-space indent, the ".0" on whole
  // numbers, unescaped non-ASCII letters and the absence of a final newline.
  EXPECT_EQ(read_text(file()),
            "{\n"
            " \"version\": 1,\n"
            " \"favourites\": [\n"
            "  {\n"
            "   \"id\": \"" + f.id + "\",\n"
            "   \"name\": \"30.04440, 31.23570\",\n"
            "   \"lat\": 30.0444,\n"
            "   \"lon\": 31.2357,\n"
            "   \"group\": \"Trips\",\n"
            "   \"note\": \"\",\n"
            "   \"created_at\": 1700000000.25\n"
            "  },\n"
            "  {\n"
            "   \"id\": \"" + g.id + "\",\n"
            "   \"name\": \"Caf\u00E9 \u2615\",\n"
            "   \"lat\": 30.0,\n"
            "   \"lon\": -0.1234568,\n"
            "   \"group\": \"\",\n"
            "   \"note\": \"a \\\"b\\\"\",\n"
            "   \"created_at\": 1700000000.0\n"
            "  }\n"
            " ]\n"
            "}");
  // A finished write leaves no file under this temporary name.
  EXPECT_FALSE(fs::exists(dir.path() / "favourites.tmp"));
  ASSERT_EQ(store.load().size(), 2u);
  EXPECT_EQ(store.load()[1].to_json(), g.to_json());
}

TEST_F(FavouritesTest, TextsAreTrimmedAndCutByCharacters) {
  std::string long_name;
  // Each of these letters takes two bytes in UTF-8, so 200 of them are 400 bytes. A cut by bytes
  // would give a different length from a cut by characters.
  for (int i = 0; i < 200; ++i) long_name += "\u00E9";
  Favourite f = store.add({{"name", "  " + long_name}, {"lat", 1.5}, {"lon", 2.5}, {"group", std::string(70, 'g')},
                           {"note", std::string(600, 'n')}});
  EXPECT_EQ(utf8::length(f.name), 120u);
  // 120 characters are 240 bytes here. The two leading spaces are gone before the cut; trimmed
  // afterwards, they would have cost two letters.
  EXPECT_EQ(f.name, long_name.substr(0, 240));
  EXPECT_EQ(f.group, std::string(60, 'g'));
  EXPECT_EQ(f.note, std::string(500, 'n'));
}

TEST_F(FavouritesTest, CleanRejectsBadCoordinates) {
  struct Case {
    json record;
    const char* message;  // nullptr: any conversion message
  };
  // A decimal comma is refused, not read as 30. The text "nan" does convert to a number, so it
  // fails the range check and gets that message instead of a conversion error. The last record is
  // a list where an object is needed.
  const Case bad[] = {
      {{{"lon", 31.0}}, nullptr},
      {{{"lat", nullptr}, {"lon", 31.0}}, nullptr},
      {{{"lat", json::array({1})}, {"lon", 31.0}}, nullptr},
      {{{"lat", "abc"}, {"lon", 31.0}}, nullptr},
      {{{"lat", "30,5"}, {"lon", 31.0}}, nullptr},
      {{{"lat", 30.0}, {"lon", 31.0}, {"created_at", "yesterday"}}, nullptr},
      {{{"lat", 95}, {"lon", 31.0}}, "coordinates out of range"},
      {{{"lat", 30.0}, {"lon", -180.0001}}, "coordinates out of range"},
      {{{"lat", "nan"}, {"lon", 31.0}}, "coordinates out of range"},
      {json::array({30.0, 31.0}), nullptr},
  };
  for (const Case& c : bad) {
    try {
      // Called directly, so these cases test the cleaning alone and no file is involved.
      make_favourite(c.record, clock);
      ADD_FAILURE() << "accepted " << c.record.dump();
    } catch (const FavouriteError& e) {
      if (c.message) EXPECT_STREQ(e.what(), c.message) << c.record.dump();
      else EXPECT_STRNE(e.what(), "") << c.record.dump();
    }
  }
  // The limits themselves, -90 and 180, are allowed. Unlike add, this function keeps a given id,
  // turning the number 17 into text, and it treats the name 0 as no name.
  Favourite edge = make_favourite({{"lat", -90}, {"lon", "180"}, {"id", 17}, {"name", 0}}, clock);
  EXPECT_EQ(edge.lat, -90.0);
  EXPECT_EQ(edge.lon, 180.0);
  EXPECT_EQ(edge.id, "17");
  EXPECT_EQ(edge.name, "-90.00000, 180.00000");
}

TEST_F(FavouritesTest, AddStopsAtTheLimitWithoutTouchingTheFile) {
  // Fills the store exactly to its limit, so a single add is already one too many.
  write_store(MAX_FAVOURITES);
  std::string before = read_text(file());
  try {
    store.add({{"lat", 1.5}, {"lon", 2.5}});
    ADD_FAILURE() << "added beyond the limit";
  } catch (const FavouriteError& e) {
    EXPECT_STREQ(e.what(), "You can keep up to 2000 favourites.");
  }
  // The refusal must come before any write, so the text is the same to the byte.
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(FavouritesTest, UpdateChangesOnlyTheAllowedFieldsInPlace) {
  Favourite a = store.add({{"name", "A"}, {"lat", 1.5}, {"lon", 2.5}});
  Favourite b = store.add({{"name", "B"}, {"lat", 3.5}, {"lon", 4.5}});
  // Moves the time on, so that a creation time wrongly renewed by update would differ from the
  // original.
  clock.advance(60);

  // The empty name is replaced by one made from the merged position: the new latitude 1.25 and the
  // stored longitude 2.5. The id and created_at in the change are ignored.
  Favourite changed = store.update(a.id, {{"name", ""}, {"lat", "1.25"}, {"id", "other"}, {"created_at", 5.0},
                                          {"note", "new"}});
  EXPECT_EQ(changed.id, a.id);
  EXPECT_EQ(changed.created_at, a.created_at);
  EXPECT_EQ(changed.name, "1.25000, 2.50000");
  EXPECT_EQ(changed.lat, 1.25);
  EXPECT_EQ(changed.note, "new");
  std::vector<Favourite> stored = store.load();
  ASSERT_EQ(stored.size(), 2u);
  // The changed favourite keeps its place in the list instead of moving to the end.
  EXPECT_EQ(stored[0].to_json(), changed.to_json());
  EXPECT_EQ(stored[1].id, b.id);

  std::string before = read_text(file());
  // Neither an invalid value nor an unknown id may leave a trace in the file.
  EXPECT_THROW(store.update(b.id, {{"lat", 95}}), FavouriteError);
  EXPECT_THROW(store.update("nope", {{"name", "x"}}), FavouriteNotFound);
  EXPECT_EQ(read_text(file()), before);
  // A null change is allowed: it alters nothing and returns the record as it stands.
  EXPECT_EQ(store.update(b.id, json()).to_json(), b.to_json());
}

TEST_F(FavouritesTest, ChangesFromSeveralThreadsAreNeverLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own store on the same folder, so changes have to be kept apart
      // between objects, not merely within one.
      FavouritesStore own(dir.path(), clock);
      for (int i = 0; i < 10; ++i) own.add({{"lat", 10.5 + t}, {"lon", 20.5 + i}});
      // The latitude differs by thread, from 50.5 to 53.5, so no import is dropped as a place
      // already there.
      own.import_text(std::to_string(50.5 + t) + " 1.5");
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 10 adds and 1 import each make 44. A read and write that overlapped with
  // another would lose some.
  EXPECT_EQ(store.load().size(), 44u);
}

TEST_F(FavouritesTest, RemoveCountsAndAlwaysRewritesInObjectForm) {
  write_file_atomically(file(), R"([{"id": "a1", "lat": 1.5, "lon": 2.5}, {"id": "b2", "lat": 3.5, "lon": 4.5},
                                   {"id": "bad", "lat": 95, "lon": 1}])");
  ASSERT_EQ(store.load().size(), 2u) << "a bare list is read as the store, without the unusable entry";
  // Nothing matches a usable favourite, so the count is 0, yet the bare list is still rewritten as
  // an object with a version. All 3 entries remain, the unusable one among them.
  EXPECT_EQ(store.remove({"nope", "bad"}), 0u);
  json written = json::parse(read_text(file()));
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["favourites"].size(), 3u);
  // An id named twice counts once, so three ids remove two favourites.
  EXPECT_EQ(store.remove({"a1", "b2", "a1"}), 2u);
  EXPECT_TRUE(store.load().empty());
}

// Entries that cannot be read stay in the file, untouched and in their places, through
// every kind of change; the list counts them and says so.
TEST_F(FavouritesTest, EntriesThatCannotBeReadAreKeptAndReported) {
  // Four ways to be unreadable: a decimal comma, a latitude out of range, a missing "lon" key, and
  // an entry that is no object at all.
  const json unreadable[] = {
      {{"id", "comma"}, {"name", "Decimal comma"}, {"lat", "48,2"}, {"lon", 16.37}},
      {{"id", "far"}, {"name", "Beyond the pole"}, {"lat", 148.3}, {"lon", 16.37}},
      {{"id", "long"}, {"name", "Other key"}, {"lat", 48.2}, {"long", 16.37}},
      "not a record",
  };
  json list = json::array({{{"id", "good"}, {"name", "Vienna"}, {"lat", 48.2}, {"lon", 16.37}, {"created_at", 5.0}}});
  // The unreadable entries follow the good one, so they hold places 1 to 4 in the file.
  for (const json& entry : unreadable) list.push_back(entry);
  write_file_atomically(file(), json{{"version", 1}, {"favourites", list}}.dump());

  Listing listing = store.list();
  ASSERT_EQ(listing.favourites.size(), 1u);
  EXPECT_EQ(listing.unreadable_entries, 4u);
  EXPECT_EQ(listing.notice, "4 entries in favourites.json could not be read and were kept as they are.");

  // Add, update, import and remove each rewrite the file, so each has a chance to lose or move the
  // unreadable entries.
  Favourite added = store.add({{"name", "Graz"}, {"lat", 47.07}, {"lon", 15.44}});
  store.update("good", {{"name", "Wien"}});
  EXPECT_EQ(store.import_text("46.62 14.31"), 1u);
  EXPECT_EQ(store.remove({"comma", "far", "long"}), 0u) << "only favourites can be removed";

  json written = json::parse(read_text(file()))["favourites"];
  // One updated entry, four unreadable ones, one added and one imported make 7.
  ASSERT_EQ(written.size(), 7u);
  EXPECT_EQ(written[0]["name"], "Wien");
  // The offset of 1 skips the good entry at the front. Equality with the original JSON shows that
  // nothing was cleaned or reordered.
  for (size_t i = 0; i < std::size(unreadable); ++i) EXPECT_EQ(written[i + 1], unreadable[i]) << i;
  EXPECT_EQ(written[5]["id"], added.id);
  EXPECT_EQ(store.list().unreadable_entries, 4u);

  // A single entry checks the singular wording of the notice.
  write_file_atomically(file(), json::array({unreadable[1]}).dump());
  EXPECT_EQ(store.list().notice, "1 entry in favourites.json could not be read and was kept as it is.");
  EXPECT_EQ(FavouritesStore(dir.path(), clock).list().favourites.size(), 0u);
}

// A missing or meaningless created_at is given once, on reading, and then kept.
TEST_F(FavouritesTest, AMissingCreationTimeIsStableFromTheFirstRead) {
  write_file_atomically(file(), R"([{"id": "n", "lat": 1.5, "lon": 2.5, "created_at": "nan"},
                                   {"id": "m", "lat": 3.5, "lon": 4.5},
                                   {"id": "z", "lat": 5.5, "lon": 6.5, "created_at": 0}])");
  std::vector<Favourite> first = store.load();
  // Between the two reads the clock moves by 100 seconds, so a time taken afresh at each read
  // would differ.
  clock.advance(100);
  std::vector<Favourite> second = store.load();
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isfinite(first[i].created_at));
    EXPECT_GT(first[i].created_at, 0.0);
    EXPECT_EQ(second[i].created_at, first[i].created_at) << first[i].id;
  }
  // An add rewrites the file, so this also checks that the times given on reading are the ones
  // that get stored.
  store.add({{"lat", 7.5}, {"lon", 8.5}, {"created_at", "inf"}});
  std::vector<Favourite> after = store.load();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i].created_at, first[i].created_at) << first[i].id;
  EXPECT_EQ(after[3].created_at, clock.wall()) << "a new favourite without a usable time gets the present one";
}

TEST_F(FavouritesTest, NamesLoseControlCharactersAndDirectionOverrides) {
  // Control characters and direction overrides are dropped, while newline, tab and carriage return
  // each become a space, hence two spaces for "\r\n". Of an escape sequence only the escape
  // character goes, so "[31m" stays. The right-to-left mark U+200F is kept. A name with nothing
  // left is made from the coordinates.
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {std::string("Caf\u00E9\0 evil", 11), "Caf\u00E9 evil"},
      {"\u202Egnp.exe", "gnp.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},
      {"Two\nlines\tand\r\nmore", "Two lines and  more"},
      {"bell\x07\x1B[31m\x7F\u0085\u009B", "bell[31m"},
      {"\u200F\u05E9\u05DC\u05D5\u05DD \u263A", "\u200F\u05E9\u05DC\u05D5\u05DD \u263A"},
      {"\u202E\u0000", "0.00000, 0.00000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_favourite({{"name", c.given}, {"lat", 0}, {"lon", 0}}, clock).name, c.stored) << c.given;
  }
  Favourite f = store.add({{"name", "\u202Eabc"}, {"lat", 1.5}, {"lon", 2.5}});
  EXPECT_EQ(f.name, "abc");
  // The length 3 is given because the text holds a zero byte, at which a plain literal would end.
  // Update cleans names just as add does.
  EXPECT_EQ(store.update(f.id, {{"name", std::string("x\0y", 3)}}).name, "xy");
  // In this raw string the escapes are left for the JSON parser to decode, so the import sees the
  // real characters and has to remove them.
  EXPECT_EQ(store.import_text(R"([{"name": "\u2066in\u0000side", "lat": 3.5, "lon": 4.5}])"), 1u);
  EXPECT_EQ(store.load().back().name, "inside");
  EXPECT_EQ(read_text(file()).find("\u202E"), std::string::npos);
}

TEST_F(FavouritesTest, ExportsAsCsvAndJson) {
  store.add({{"name", "Home, sweet \"home\""}, {"lat", 30.0}, {"lon", 31.2357}, {"group", "a"}});
  store.add({{"name", "Two"}, {"lat", -1.5}, {"lon", 2.5}, {"note", "caf\u00E9\nbar"}});
  // Rows end in "\r\n", quotes inside a field are doubled, and a line break inside a quoted field
  // stays as it is. An empty note leaves the comma at the end of the row.
  EXPECT_EQ(store.export_text("csv"),
            "name,lat,lon,group,note\r\n"
            "\"Home, sweet \"\"home\"\"\",30.0,31.2357,a,\r\n"
            "Two,-1.5,2.5,,\"caf\u00E9\nbar\"\r\n");
  // An unknown format name falls back to JSON.
  json exported = json::parse(store.export_text("xml"));
  EXPECT_EQ(exported["version"], 1);
  EXPECT_EQ(exported["app"], "Velorin");
  EXPECT_EQ(exported["favourites"].size(), 2u);
  // JSON is also the default, and the case of the format name does not matter.
  EXPECT_EQ(store.export_text(), store.export_text("JSON"));
  EXPECT_TRUE(store.export_text().starts_with("{\n \"version\": 1,\n \"app\": \"Velorin\",\n \"favourites\": [\n"));
}

TEST_F(FavouritesTest, AnExportImportsOnceIntoAnEmptyStore) {
  store.add({{"name", "Home, sweet \"home\""}, {"lat", 30.0}, {"lon", 31.2357}, {"group", "a"}, {"note", "n"}});
  store.add({{"name", "Two"}, {"lat", -1.5}, {"lon", 2.5}, {"note", "two\nlines"}});
  store.add({{"name", "Caf\u00E9"}, {"lat", 48.8584}, {"lon", 2.2945}});
  std::vector<Favourite> original = store.load();
  for (const char* fmt : {"json", "csv"}) {
    SCOPED_TRACE(fmt);
    std::string text = store.export_text(fmt);
    // A new folder for each format, so the JSON import cannot make the CSV one look like repeats.
    TempDir other_dir;
    FavouritesStore other(other_dir.path(), clock);
    EXPECT_EQ(other.import_text(text), 3u);
    std::vector<Favourite> imported = other.load();
    ASSERT_EQ(imported.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // Imported favourites get new ids; every other field compared here must come back exactly.
      EXPECT_NE(imported[i].id, original[i].id);
      EXPECT_EQ(imported[i].name, original[i].name);
      EXPECT_EQ(imported[i].lat, original[i].lat);
      EXPECT_EQ(imported[i].lon, original[i].lon);
      EXPECT_EQ(imported[i].group, original[i].group);
      EXPECT_EQ(imported[i].note, original[i].note);
    }
    // Importing the same text again adds nothing: all 3 are reported as already there.
    FavouritesStore::ImportCounts again = other.import_with_counts(text);
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.already_there, 3u);
    EXPECT_EQ(other.load().size(), 3u);
  }
}

TEST_F(FavouritesTest, ImportTriesJsonThenPlaceFilesThenCsvThenFreeText) {
  struct Case {
    const char* name;
    std::string text;
    // The group passed to the import. It is used only for favourites whose text gives them none.
    std::string group;
    std::vector<json> expected;  // name, lat, lon, group of each favourite added
  };
  // The first reader that recognises the text wins. Places are equal if they agree to 5 decimals:
  // 30.044441 and 30.044439 are both 30.04444, so the first is kept with its own digits. Degrees
  // and minutes are converted, 40° 42.767' N to 40 + 42.767 / 60 = 40.7127833, and west is
  // negative. KML and GeoJSON put the longitude first, so "31.5,30.5" is latitude 30.5. A short
  // CSV row, a line shape or a track point adds nothing.
  const Case cases[] = {
      {"csv header names in any case and spacing", " Title , LAT,LNG ,note\r\nHome,30.5,31.5,x\r\n,1.5,2.5\r\n", "g",
       {{"Home", 30.5, 31.5, "g"}, {"1.50000, 2.50000", 1.5, 2.5, "g"}}},
      {"csv with its own group, extra values and a short row", "name,lat,lon,group\nA,1.5,2.5,own,extra\nB,3.5\n", "g",
       {{"A", 1.5, 2.5, "own"}}},
      {"a pair with a comma but no header is free text", "30.0444, 31.2357\n", "",
       {{"30.04440, 31.23570", 30.0444, 31.2357, ""}}},
      {"csv without lat and lon is free text", "place,where\nx,30.5 31.5\n", "",
       {{"30.50000, 31.50000", 30.5, 31.5, ""}}},
      {"an unclosed quote makes the csv malformed", "name,lat,lon\n\"A,30.5,31.5\n", "",
       {{"30.50000, 31.50000", 30.5, 31.5, ""}}},
      {"equal to 5 decimals counts once", "30.044441 31.2357\n30.044439 31.2357\r40.5 41.5", "",
       {{"30.04444, 31.23570", 30.044441, 31.2357, ""}, {"40.50000, 41.50000", 40.5, 41.5, ""}}},
      {"only the first pair of a line", "12.5 13.5 14.5 15.5\u2028N 40\u00B0 42.767' W 74\u00B0 0.35'", "trip",
       {{"12.50000, 13.50000", 12.5, 13.5, "trip"}, {"40.71278, -74.00583", 40.7127833, -74.0058333, "trip"}}},
      {"json list, group only where none", R"([{"name": "J", "lat": 1.5, "lon": 2.5, "group": "own"},
        {"lat": "3.5", "lon": 4.5, "id": "keep?"}, {"lat": 5.5}, 7, {"lat": 95, "lon": 1}])", "g",
       {{"J", 1.5, 2.5, "own"}, {"3.50000, 4.50000", 3.5, 4.5, "g"}}},
      {"json object without favourites falls through", R"({"lat": 1.5, "lon": 2.5})", "",
       {}},
      {"broken json falls through to free text", "[1.5, 2.5", "", {{"1.50000, 2.50000", 1.5, 2.5, ""}}},
      {"kml placemarks with points, named", R"(<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
        <Placemark><name>Cafe</name><Point><coordinates>31.5,30.5,0</coordinates></Point></Placemark>
        <Placemark><name>Walk</name><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
        <Placemark><Point><coordinates>2.5,1.5</coordinates></Point></Placemark></Document></kml>)", "g",
       {{"Cafe", 30.5, 31.5, "g"}, {"1.50000, 2.50000", 1.5, 2.5, "g"}}},
      {"geojson point features", R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"title": "Bench"}, "geometry": {"type": "Point", "coordinates": [2.5, 1.5]}},
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1, 2], [3, 4]]}}]})", "",
       {{"Bench", 1.5, 2.5, ""}}},
      {"gpx waypoints beside a track", R"(<gpx><wpt lat="1.5" lon="2.5"><name>Gate</name></wpt>
        <trk><trkseg><trkpt lat="3" lon="4"/></trkseg></trk></gpx>)", "", {{"Gate", 1.5, 2.5, ""}}},
      {"kml that declares entities gives nothing", R"(<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY a "home">]>
<kml><Placemark><Point><coordinates>&a;</coordinates></Point></Placemark></kml>)", "", {}},
      {"nothing usable", "hello\nworld", "", {}},
      {"empty", "   ", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, since several cases use the same positions and would
    // otherwise count as repeats.
    TempDir d;
    FavouritesStore s(d.path(), clock);
    EXPECT_EQ(s.import_text(c.text, c.group), c.expected.size());
    std::vector<Favourite> stored = s.load();
    ASSERT_EQ(stored.size(), c.expected.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].name, c.expected[i][0]);
      EXPECT_EQ(stored[i].lat, c.expected[i][1].get<double>());
      EXPECT_EQ(stored[i].lon, c.expected[i][2].get<double>());
      EXPECT_EQ(stored[i].group, c.expected[i][3]);
      // The id in the imported text is not taken over.
      EXPECT_NE(stored[i].id, "keep?");
    }
    EXPECT_TRUE(fs::exists(d.path() / "favourites.json")) << "an import always writes the store";
  }
}

TEST_F(FavouritesTest, AnImportedFlagIsNoCoordinate) {
  // Read as a number, true would pass as latitude 1. Both flagged entries are counted as
  // unreadable, and the third is still imported.
  FavouritesStore::ImportCounts counts = store.import_with_counts(
      R"([{"name": "Flag", "lat": true, "lon": 2.5}, {"name": "Other flag", "lat": 1.5, "lon": false},
          {"name": "Real", "lat": 3.5, "lon": 4.5}])");
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.unreadable, 2u);
  ASSERT_EQ(store.load().size(), 1u);
  EXPECT_EQ(store.load()[0].name, "Real");
}

TEST_F(FavouritesTest, ImportStopsAtTheLimit) {
  // Leaves room for exactly one more, so of three lines the first is added and two are counted as
  // over the limit.
  write_store(MAX_FAVOURITES - 1);
  FavouritesStore::ImportCounts counts = store.import_with_counts("50.5 1.5\n51.5 1.5\n52.5 1.5");
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.over_limit, 2u);
  EXPECT_EQ(store.load().size(), MAX_FAVOURITES);
  // Lines are taken in order, so the one that fitted is the first.
  EXPECT_EQ(store.load().back().lat, 50.5);
}

TEST_F(FavouritesTest, AnUnreadableFileIsSetAsideBeforeTheFirstChange) {
  // These include a byte order mark before valid JSON, a byte that is not valid UTF-8, JSON of the
  // wrong shape and an empty file. Each has to be treated as content to keep, not as an empty
  // store that may be overwritten.
  const std::string contents[] = {
      "not json at all",
      "\xEF\xBB\xBF{\"version\": 1, \"favourites\": []}",
      "{\"favourites\": [{\"name\": \"caf\xE9\", \"lat\": 1, \"lon\": 2}]}",
      "\"a text\"",
      "{\"favourites\": {\"lat\": 1, \"lon\": 2}}",
      "",
      // Layouts this version does not know are not an empty store.
      "{\"version\": 2, \"places\": [{\"lat\": 1, \"lon\": 2}]}",
      "{\"version\": 2, \"favourites\": [{\"lat\": 1, \"lon\": 2}]}",
      "{\"places\": [{\"lat\": 1, \"lon\": 2}]}",
  };
  auto log = std::make_shared<CapturedLog>();
  log::add_sink(log);
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    TempDir d;
    FavouritesStore s(d.path(), clock);
    fs::path f = d.path() / "favourites.json";
    write_file_atomically(f, content);
    EXPECT_TRUE(s.load().empty());
    EXPECT_TRUE(s.list().notice.starts_with("favourites.json could not be read (")) << s.list().notice;
    EXPECT_EQ(read_text(f), content) << "reading changes nothing";

    // The first change moves the old file aside and starts a new one that holds just this
    // favourite.
    s.add({{"lat", 1.5}, {"lon", 2.5}});
    ASSERT_EQ(s.load().size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(d.path())) {
      // Found by prefix, because the rest of the name is not fixed. There must be exactly one such
      // file, with the old content to the byte.
      if (entry.path().filename().string().starts_with("favourites.unreadable-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), content);
    // Once the file is set aside, the notice no longer reports a failed read but names the kept
    // copy.
    EXPECT_EQ(s.list().notice,
              "An earlier favourites.json that could not be read was kept as " + aside[0].filename().string() + ".");
  }
  log::remove_sink(log);
  std::lock_guard lock(log->mutex);
  // One record for each content, although load, list and add all met the same unreadable file: the
  // warning is not repeated.
  ASSERT_EQ(log->records.size(), std::size(contents));
  EXPECT_EQ(log->records[0].level, log::Level::Warning);
  EXPECT_EQ(log->records[0].logger, "velorin.favourites");
}

// The processes below are forked, and the links and mode bits are POSIX's: Windows has no
// fork, and its links need a right an ordinary user lacks and its files no mode bits.
#if !defined(_WIN32)
// Two processes (the window and a script, or two scripts) adding at once: every
// acknowledged favourite is in the file, which is never torn or set aside.
TEST_F(FavouritesTest, AddsFromSeveralProcessesAreAllKept) {
  constexpr int kEach = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child counts failures itself, because a failed check recorded in its copy of the
      // memory would never reach the parent. It reports through the exit code and leaves by _exit,
      // which runs no destructors, so the copied folder object is not torn down while others still
      // use the folder.
      int failures = 0;
      FavouritesStore own(dir.path(), clock);
      for (int i = 0; i < kEach; ++i) {
        try {
          own.add({{"name", "p" + std::to_string(p) + "-" + std::to_string(i)}, {"lat", 10.0 + p}, {"lon", 0.01 * i}});
        } catch (...) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Waiting for every child comes before reading the list, so all their writes are finished by
    // then.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's add failed";
  }
  Listing listing = store.list();
  // 3 processes with 60 adds each make 180 favourites.
  EXPECT_EQ(listing.favourites.size(), 3u * kEach);
  // An empty notice shows that no process found the file unreadable or set it aside.
  EXPECT_EQ(listing.notice, "");
  // Distinct names prove that each add is there once; the count alone could hide a lost one behind
  // a repeated one.
  std::set<std::string> names;
  for (const Favourite& f : listing.favourites) names.insert(f.name);
  EXPECT_EQ(names.size(), 3u * kEach);
}

TEST_F(FavouritesTest, LinksNeverLeadAWriteOutOfTheDataFolder) {
  TempDir outside;
  // Stands for a file that is none of the store's business; its content shows whether a write
  // followed the link.
  write_file_atomically(outside / "victim", "keep");

  // A link standing where a temporary file could go is not followed.
  fs::create_symlink(outside / "victim", dir / "favourites.tmp");
  store.add({{"lat", 1.5}, {"lon", 2.5}});
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_EQ(read_text(dir / "favourites.tmp"), "keep") << "the link is left alone";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read and write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A favourites.json linked to a file inside the data folder stays a link.
  fs::create_directory(dir / "kept");
  // The real store moves into a subfolder and a link takes its old place. The link's target is
  // relative, so it is resolved from the folder that holds the link.
  fs::rename(file(), dir / "kept" / "mine.json");
  fs::create_symlink("kept/mine.json", file());
  store.add({{"lat", 3.5}, {"lon", 4.5}});
  // The save has to replace the file behind the link, not the link itself, and the new entry must
  // show up in the target.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(store.load().size(), 2u);
  EXPECT_EQ(json::parse(read_text(dir / "kept" / "mine.json"))["favourites"].size(), 2u);

  // Linked outside: refused, naming the file; nothing changes on either side.
  fs::remove(file());
  // A copy of a valid store, so the refusal can only be due to where the link leads and not to
  // what the file contains.
  fs::copy_file(dir / "kept" / "mine.json", outside / "theirs.json");
  fs::create_symlink(outside / "theirs.json", file());
  std::string before = read_text(outside / "theirs.json");
  try {
    store.add({{"lat", 5.5}, {"lon", 6.5}});
    ADD_FAILURE() << "wrote through a link out of the data folder";
  } catch (const FileWriteError& e) {
    EXPECT_STREQ(e.what(), "Could not save favourites.json: it is a link to a file outside the data folder.");
  }
  EXPECT_EQ(read_text(outside / "theirs.json"), before);
  EXPECT_TRUE(fs::is_symlink(file()));
}
#endif

}  // namespace
}  // namespace velorin::favourites
