/*
 * Sends place commands (coordinate parsing, clipboard scan, GPX files, favourites) through a test
 * backend and compares the replies, often as whole JSON text, so key order and number format count
 * too. File dialogs are answered by the backend's test window: a test queues a path before the
 * call, and with nothing queued the dialog counts as cancelled. Favourites last from one call to
 * the next within a test, so the order of calls matters and later expectations build on earlier
 * additions.
 */
#include "velorin/api/place_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "velorin/core/places/favourites.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json_text.h"
#include "velorin/base/paths.h"
#include "velorin/platform/clipboard.h"

namespace velorin::api {
namespace {

namespace fs = std::filesystem;

// Gives the same text on every read, so a scan has a known input whatever the machine's own
// clipboard holds.
class FixedClipboard : public platform::Clipboard {
 public:
  explicit FixedClipboard(std::string text) : text_(std::move(text)) {}
  std::string read_text() override { return text_; }

 private:
  std::string text_;
};

struct Call {
  const char* method;
  const char* path;
  // Nested braces such as `{{"text", "x"}}` become an object, because the JSON library reads a
  // list of pairs led by strings as keys and values. Real arrays have to be spelled `json::array`.
  json body;
  std::string reply;  // the whole envelope as JSON text
};

// GoogleTest builds a new fixture for each test, so the backend, the recorded dialogs and the
// folder of picked files start afresh.
class PlaceCommandsTest : public ::testing::Test {
 protected:
  // The clipboard is installed through a free function, not held by the fixture, so without this a
  // test's text would still be there for the next one. It runs even when an ASSERT ended the test
  // early.
  void TearDown() override { platform::install_clipboard(nullptr); }

  json call(const char* method, const char* path, const json& body = json::object()) {
    return t.call(method, path, body);
  }
  // Use this one when the exact text matters; `call` suits tests that pick single fields or reuse
  // a value such as a new id.
  std::string text(const char* method, const char* path, const json& body = json::object()) {
    return t.text(method, path, body);
  }
  // Rows run in order against one backend, so an earlier row can change what a later one sees. A
  // mismatch does not stop the rest.
  void check(const std::vector<Call>& calls) {
    for (const Call& c : calls) EXPECT_EQ(text(c.method, c.path, c.body), c.reply) << c.path << " " << c.body.dump();
  }
  // A file that is not there shows up as an ordinary mismatch with `<missing>`, not as access to
  // an empty optional.
  std::string file_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  // No engine thread: these commands never touch the engine.
  tests::TestBackend t{{}, false};
  // Refers into `t`, so it must stay declared after it: members are initialised in the order of
  // declaration.
  tests::TestWindow& window = t.window;
  // Holds the files a user would pick or save. The export test counts its entries, so nothing else
  // should be written here.
  tests::TempDir files;
};

TEST_F(PlaceCommandsTest, CoordsParseFindsPointsInTheFirst20000Characters) {
  // Puts the limit within reach of a few characters. ` 1.5 2.5 ` ends at character 19,999 and is
  // found, while the pair behind 10,000 more letters is not. With `  12.5 13.5` the cut falls
  // right after `13.`, and the shortened number must not be offered as a point.
  std::string padding(19'990, 'x');
  check({
      {"POST", "/api/coords/parse", {{"text", "30.0444, 31.2357"}},
       R"({"status": 200, "data": {"points": [{"lat": 30.0444, "lon": 31.2357}], "found": 1}})"},
      {"POST", "/api/coords/parse", json::object(), R"({"status": 200, "data": {"points": [], "found": 0}})"},
      {"POST", "/api/coords/parse", {{"text", nullptr}}, R"({"status": 200, "data": {"points": [], "found": 0}})"},
      {"POST", "/api/coords/parse", {{"text", padding + " 1.5 2.5 " + std::string(10'000, 'y') + " 3.5 4.5"}},
       R"({"status": 200, "data": {"points": [{"lat": 1.5, "lon": 2.5}], "found": 1}})"},
      {"POST", "/api/coords/parse", {{"text", padding + "  12.5 13.5"}},
       R"({"status": 200, "data": {"points": [], "found": 0}})"},
      // A map link and plain coordinates in one text: both are offered, the link's first.
      {"POST", "/api/coords/parse", {{"text", "https://www.openstreetmap.org/?mlat=48.8584&mlon=2.2945 or 30.0444, 31.2357"}},
       R"({"status": 200, "data": {"points": [{"lat": 48.8584, "lon": 2.2945}, {"lat": 30.0444, "lon": 31.2357}], )"
       R"("found": 2}})"},
  });
}

// A paste holds as many points as a route takes, and says how many it found.
TEST_F(PlaceCommandsTest, CoordsParseKeepsARoutesStopsAndCountsTheRest) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "30." + std::to_string(1000 + i) + ", 31.5\n";
  json reply = call("POST", "/api/coords/parse", {{"text", text}});
  // The list stops at 200 while `found` still counts all 250, so a caller can tell that 50 were
  // left out.
  EXPECT_EQ(reply["data"]["points"].size(), 200u);
  EXPECT_EQ(reply["data"]["found"], 250);
  // Index 199 comes from i = 199, and 1000 + 199 gives 30.1199: the first 200 are kept, in the
  // order of the text.
  EXPECT_EQ(reply["data"]["points"][199], (json{{"lat", 30.1199}, {"lon", 31.5}}));
}

TEST_F(PlaceCommandsTest, ClipboardScanSaysWhetherThereWasText) {
  // No clipboard is installed yet, and that is answered like an empty one, not as an error.
  check({{"POST", "/api/clipboard/scan", json::object(),
          R"({"status": 200, "data": {"has_text": false, "points": []}})"}});
  // Blanks alone count as no text.
  platform::install_clipboard(std::make_shared<FixedClipboard>(" \n\t "));
  check({{"POST", "/api/clipboard/scan", json::object(),
          R"({"status": 200, "data": {"has_text": false, "points": []}})"}});
  // Degrees and decimal minutes: 42.767 / 60 = 0.7127833 gives 40.7127833, and 0.35 / 60 =
  // 0.0058333 gives 74.0058333, negative for west. The reply holds seven decimals.
  platform::install_clipboard(std::make_shared<FixedClipboard>("meet at N 40\u00B0 42.767' W 74\u00B0 0.35'"));
  check({{"POST", "/api/clipboard/scan", {{"ignored", 1}},
          R"({"status": 200, "data": {"has_text": true, "points": [{"lat": 40.7127833, "lon": -74.0058333}]}})"}});
}

// Two points one degree apart on the equator, about 111.19 km on a sphere of 6371 km radius. The
// second has no `<ele>`, so its elevation must come back as 0.0.
const char* TRACK = R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
<trkpt lat="0" lon="0"><ele>5</ele></trkpt><trkpt lat="0" lon="1"/></trkseg></trk></gpx>)";

// Content sent without a name is called `track.gpx`. A well-formed file without points and one
// with a bad value are both the user's to mend, hence 400. In the last row both numbers are out of
// range, and the reply names the latitude with its element and line.
TEST_F(PlaceCommandsTest, GpxUploadRepliesThePointsOrTheReason) {
  check({
      {"POST", "/api/gpx/upload", {{"content", TRACK}},
       R"({"status": 200, "data": {"filename": "track.gpx", "waypoints": [{"lat": 0.0, "lon": 0.0, "elevation": 5.0}, )"
       R"({"lat": 0.0, "lon": 1.0, "elevation": 0.0}], "distance_km": 111.19}})"},
      {"POST", "/api/gpx/upload", {{"content", TRACK}, {"filename", "walk.gpx"}},
       R"({"status": 200, "data": {"filename": "walk.gpx", "waypoints": [{"lat": 0.0, "lon": 0.0, "elevation": 5.0}, )"
       R"({"lat": 0.0, "lon": 1.0, "elevation": 0.0}], "distance_km": 111.19}})"},
      {"POST", "/api/gpx/upload", {{"content", "<gpx><metadata/></gpx>"}},
       R"({"status": 400, "data": {"detail": "The GPX file contains no points."}})"},
      {"POST", "/api/gpx/upload", {{"content", R"(<gpx><trkpt lat="91" lon="181"/></gpx>)"}},
       R"({"status": 400, "data": {"detail": "This GPX file cannot be read: '91' is not a latitude between -90 and 90 )"
       R"x((lat of trkpt, line 1)."}})x"},
  });
  // A missing `content` is answered like text that is not XML: a 400 with a reason, not an
  // internal error. Only the opening words are compared, which leaves the rest of the reason free
  // to change.
  for (const json& body : {json{{"content", "not xml"}}, json::object()}) {
    json reply = call("POST", "/api/gpx/upload", body);
    EXPECT_EQ(reply["status"], 400);
    EXPECT_TRUE(reply["data"]["detail"].get<std::string>().starts_with("This GPX file ")) << reply;
  }
}

TEST_F(PlaceCommandsTest, GpxOpenReadsThePickedFile) {
  // Nothing is queued, so the dialog is cancelled. That is a normal outcome with status 200, and
  // the call is still recorded for the checks on its filters.
  check({{"POST", "/api/gpx/open", json::object(), R"({"status": 200, "data": {"cancelled": true}})"}});
  ASSERT_EQ(window.open_calls().size(), 1u);
  const auto filters = window.open_calls()[0].filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].label, "GPX files");
  EXPECT_EQ(filters[0].patterns, std::vector<std::string>{"*.gpx"});
  EXPECT_EQ(filters[1].label, "All files");
  EXPECT_EQ(filters[1].patterns, std::vector<std::string>{"*.*"});

  // CR LF line ends and an undecodable byte in a name do not matter.
  fs::path file = files / "Morning run.gpx";
  write_file_atomically(file, "<gpx>\r\n<wpt lat=\"1.5\" lon=\"2.5\"><name>caf\xE9</name></wpt>\r<wpt lat=\"3.5\" lon=\"4.5\"/></gpx>");
  // One dialog answering with two paths: the first is read and the second has no effect on the
  // reply.
  window.queue_open_answer({file.string(), "/elsewhere/ignored.gpx"});
  json reply = call("POST", "/api/gpx/open");
  // The name is given without its folder. The lone CR between the two points counts as white space
  // too, so both are found.
  EXPECT_EQ(to_json_text(reply["data"]),
            R"({"filename": "Morning run.gpx", "waypoints": [{"lat": 1.5, "lon": 2.5, "elevation": 0.0}, )"
            R"({"lat": 3.5, "lon": 4.5, "elevation": 0.0}], "distance_km": 314.35})");

  // A file larger than Velorin reads is refused before it is read.
  fs::path huge = files / "huge.gpx";
  write_file_atomically(huge, "<gpx>");
  // Growing the file by its size avoids writing 60 MB from memory. Its content is an unfinished
  // `<gpx>`, so a reply about the size shows that this check comes before parsing.
  fs::resize_file(huge, 60'000'000);
  window.queue_open_answer({huge.string()});
  EXPECT_EQ(to_json_text(call("POST", "/api/gpx/open")),
            R"({"status": 400, "data": {"detail": "This GPX file is larger than 50 MB; Velorin reads files up to 50 MB."}})");

  // A path that cannot be opened is a 500, unlike a file that opens but holds bad GPX, which is a
  // 400.
  window.queue_open_answer({(files / "missing.gpx").string()});
  reply = call("POST", "/api/gpx/open");
  EXPECT_EQ(reply["status"], 500);
  EXPECT_TRUE(reply["data"]["detail"].get<std::string>().starts_with("Internal error: ")) << reply;
}

TEST_F(PlaceCommandsTest, GpxExportWritesThePickedFile) {
  check({
      {"POST", "/api/gpx/export", {{"waypoints", json::array()}}, R"({"status": 400, "data": {"detail": "Nothing to export."}})"},
      {"POST", "/api/gpx/export", json::object(), R"({"status": 400, "data": {"detail": "Nothing to export."}})"},
  });
  EXPECT_TRUE(window.save_calls().empty()) << "no dialog for nothing to export";

  // The second point has no elevation, which is allowed and is written as 0.0 below.
  json waypoints = json::array({{{"lat", 30.0444}, {"lon", 31.2357}, {"elevation", 12.34}}, {{"lat", 30.05}, {"lon", 31.24}}});
  check({{"POST", "/api/gpx/export", {{"waypoints", waypoints}}, R"({"status": 200, "data": {"cancelled": true}})"}});
  ASSERT_EQ(window.save_calls().size(), 1u);
  EXPECT_EQ(window.save_calls()[0].suggested_name, "Velorin Route.gpx");
  EXPECT_TRUE(window.save_calls()[0].filters.empty());

  fs::path out = files / "route.gpx";
  window.queue_save_answer(out.string());
  // `dump()` quotes and escapes the path as the reply does; a Windows path pasted in directly
  // would have bare backslashes and not match.
  check({{"POST", "/api/gpx/export", {{"waypoints", waypoints}},
          R"({"status": 200, "data": {"saved_to": )" + json(out.string()).dump() + "}}"}});
  // Lines end as the system's text files do.
#ifdef _WIN32
  const std::string br = "\r\n";
#else
  const std::string br = "\n";
#endif
  // Coordinates are written with six decimals and elevations with one, so 12.34 becomes 12.3.
  EXPECT_EQ(file_text(out),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + br +
            "<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"http://www.topografix.com/GPX/1/1\">" + br +
            "  <trk><name>Velorin Route</name><trkseg>" + br +
            "    <trkpt lat=\"30.044400\" lon=\"31.235700\"><ele>12.3</ele></trkpt>" + br +
            "    <trkpt lat=\"30.050000\" lon=\"31.240000\"><ele>0.0</ele></trkpt>" + br +
            "  </trkseg></trk>" + br +
            "</gpx>");

  // A point without numbers fails the command and leaves the old file.
  window.queue_save_answer(out.string());
  // The target already holds the good export, so a write begun before all points were checked
  // could damage it.
  json reply = call("POST", "/api/gpx/export", {{"waypoints", json::array({{{"lat", "x"}, {"lon", 1}}})}});
  EXPECT_EQ(reply["status"], 500);
  EXPECT_TRUE(file_text(out).ends_with("</gpx>"));
  // `route.gpx` must be the sole entry: a temporary file left by either export would make the
  // count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 1) << "no stray files";
}

TEST_F(PlaceCommandsTest, FavouriteAddUpdateRemoveAndList) {
  // A missing, null, list or boolean coordinate gets the same answer as none at all, while 95 is a
  // number and gets the range message. Removing nothing succeeds with 0, but updating an unknown
  // id is a 404. The list comes last to show that the refused additions stored nothing.
  check({
      {"POST", "/api/favourites/add", {{"lat", 30.0}}, R"({"status": 400, "data": {"detail": "A favourite needs lat and lon."}})"},
      {"POST", "/api/favourites/add", {{"lat", 30.0}, {"lon", nullptr}}, R"({"status": 400, "data": {"detail": "A favourite needs lat and lon."}})"},
      {"POST", "/api/favourites/add", {{"lat", json::array({1})}, {"lon", 1}}, R"({"status": 400, "data": {"detail": "A favourite needs lat and lon."}})"},
      {"POST", "/api/favourites/add", {{"lat", true}, {"lon", 1}}, R"({"status": 400, "data": {"detail": "A favourite needs lat and lon."}})"},
      {"POST", "/api/favourites/add", {{"lat", 95}, {"lon", 1}}, R"({"status": 400, "data": {"detail": "coordinates out of range"}})"},
      {"POST", "/api/favourites/update", {{"id", "nope"}, {"changes", {{"name", "x"}}}},
       R"({"status": 404, "data": {"detail": "That favourite no longer exists."}})"},
      {"POST", "/api/favourites/update", json::object(), R"({"status": 404, "data": {"detail": "That favourite no longer exists."}})"},
      {"POST", "/api/favourites/remove", json::object(), R"({"status": 200, "data": {"removed": 0}})"},
      {"GET", "/api/favourites", json::object(),
       R"({"status": 200, "data": {"favourites": [], "unreadable_entries": 0, "notice": null}})"},
  });
  json bad_text = call("POST", "/api/favourites/add", {{"lat", "north"}, {"lon", 1}});
  EXPECT_EQ(bad_text["status"], 400);
  EXPECT_FALSE(bad_text["data"]["detail"].get<std::string>().empty());

  // A number written as text is accepted. The caller's `id` is replaced by a new one, and the
  // missing name is made from the coordinates with five decimals.
  json added = call("POST", "/api/favourites/add", {{"id", "mine"}, {"lat", "30.0444"}, {"lon", 31.2357}, {"note", "n"}});
  ASSERT_EQ(added["status"], 200) << added;
  json fav = added["data"];
  EXPECT_NE(fav["id"], "mine");
  EXPECT_EQ(fav["name"], "30.04440, 31.23570");
  std::vector<std::string> keys;
  for (auto it = fav.begin(); it != fav.end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well: sorted by name, `created_at` would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "lat", "lon", "group", "note", "created_at"}));
  std::string id = fav["id"];

  json second = call("POST", "/api/favourites/add", {{"name", "Two"}, {"lat", 1.5}, {"lon", 2.5}})["data"];
  EXPECT_EQ(call("GET", "/api/favourites")["data"]["favourites"], json::array({fav, second}));

  // Null changes mean nothing to change: the call succeeds and returns the entry as it stands.
  json same = call("POST", "/api/favourites/update", {{"id", id}, {"changes", nullptr}});
  EXPECT_EQ(same["data"], fav);
  json bad = call("POST", "/api/favourites/update", {{"id", id}, {"changes", {{"lat", 95}}}});
  EXPECT_EQ(to_json_text(bad), R"({"status": 400, "data": {"detail": "coordinates out of range"}})");
  // A boolean must not slip through as the number 1.
  bad = call("POST", "/api/favourites/update", {{"id", id}, {"changes", {{"lon", true}}}});
  EXPECT_EQ(to_json_text(bad), R"({"status": 400, "data": {"detail": "lon must be a number, not boolean"}})");
  // Both refused updates must leave the stored entry whole.
  EXPECT_EQ(call("GET", "/api/favourites")["data"]["favourites"][0], fav);
  // `id` among the changes is ignored while the name beside it is applied, so a favourite keeps
  // its id for life.
  json renamed = call("POST", "/api/favourites/update", {{"id", id}, {"changes", {{"name", "Home"}, {"id", "x"}}}});
  EXPECT_EQ(renamed["data"]["name"], "Home");
  EXPECT_EQ(renamed["data"]["id"], id);

  // An empty `ids` list does not hide the single `id` beside it. In the second row `nope` matches
  // nothing and is passed over, so the count is 1 for two ids given.
  check({
      {"POST", "/api/favourites/remove", {{"ids", json::array()}, {"id", id}}, R"({"status": 200, "data": {"removed": 1}})"},
      {"POST", "/api/favourites/remove", {{"ids", json::array({"nope", second["id"]})}}, R"({"status": 200, "data": {"removed": 1}})"},
  });
  EXPECT_EQ(call("GET", "/api/favourites")["data"]["favourites"], json::array());
}

TEST_F(PlaceCommandsTest, FavouritesSayWhatCouldNotBeReadOrSaved) {
  fs::path data = paths::data_dir();
  // Written past the store, straight into its file. `48,2` with a decimal comma is not a number,
  // so that entry is counted as unreadable while the other one still loads.
  write_file_atomically(data / "favourites.json",
                        R"({"version": 1, "favourites": [{"id": "a", "lat": 1.5, "lon": 2.5}, {"id": "b", "lat": "48,2", "lon": 2}]})");
  json listed = call("GET", "/api/favourites")["data"];
  EXPECT_EQ(listed["favourites"].size(), 1u);
  EXPECT_EQ(listed["unreadable_entries"], 1);
  EXPECT_EQ(listed["notice"], "1 entry in favourites.json could not be read and was kept as it is.");

  // A write that fails names the file and the cause, and changes nothing.
  fs::create_directory(data / "favourites.json.lock");
  std::string before = file_text(data / "favourites.json");
  // The cause in the system's own words: Windows refuses to open a folder as a file.
#ifdef _WIN32
  const std::string refused = R"({"status": 500, "data": {"detail": "Could not save favourites.json: permission denied."}})";
#else
  const std::string refused = R"({"status": 500, "data": {"detail": "Could not save favourites.json: is a directory."}})";
#endif
  check({
      {"POST", "/api/favourites/add", {{"lat", 3.5}, {"lon", 4.5}}, refused},
      {"POST", "/api/favourites/remove", {{"id", "a"}}, refused},
  });
  // Compared as text, so even the unreadable entry must still be there exactly as it was.
  EXPECT_EQ(file_text(data / "favourites.json"), before);
}

TEST_F(PlaceCommandsTest, FavouriteAddAtTheLimit) {
  std::string lines;
  // Steps of 0.001 from 10.0005 to about 12 keep every latitude distinct and in range; a repeated
  // point would count as already there and leave the store short of its limit. The 2000 in the
  // replies is the value of MAX_FAVOURITES, so they change together.
  for (size_t i = 0; i < favourites::MAX_FAVOURITES; ++i) lines += std::to_string(10.0005 + i * 0.001) + " 20.5\n";
  EXPECT_EQ(to_json_text(call("POST", "/api/favourites/import", {{"text", lines}})),
            R"({"status": 200, "data": {"added": 2000, "already_there": 0, "unreadable": 0, "over_limit": 0}})");
  EXPECT_EQ(text("POST", "/api/favourites/add", {{"lat", 1.5}, {"lon", 2.5}}),
            R"({"status": 400, "data": {"detail": "You can keep up to 2000 favourites."}})");
}

TEST_F(PlaceCommandsTest, FavouriteImportFromTextOrAPickedFile) {
  // An empty text is still a given text: it imports nothing and opens no dialog. Null, further
  // down, counts as no text and does open one.
  check({
      {"POST", "/api/favourites/import", {{"text", ""}}, R"({"status": 200, "data": {"added": 0, "already_there": 0, "unreadable": 0, "over_limit": 0}})"},
      {"POST", "/api/favourites/import", {{"text", "30.5 31.5\n40.5 41.5"}, {"group", "Trip"}},
       R"({"status": 200, "data": {"added": 2, "already_there": 0, "unreadable": 0, "over_limit": 0}})"},
  });
  EXPECT_TRUE(window.open_calls().empty()) << "a given text opens no dialog";
  json list = call("GET", "/api/favourites")["data"]["favourites"];
  EXPECT_EQ(list[0]["group"], "Trip");

  check({{"POST", "/api/favourites/import", {{"text", nullptr}}, R"({"status": 200, "data": {"cancelled": true}})"}});
  ASSERT_EQ(window.open_calls().size(), 1u);
  const auto filters = window.open_calls()[0].filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].label, "Favourites");
  EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.json", "*.csv", "*.txt", "*.gpx", "*.kml", "*.geojson"}));
  EXPECT_EQ(filters[1].label, "All files");

  // A spreadsheet's CSV: byte-order mark, CR LF rows, a Latin-1 byte in a name.
  fs::path file = files / "places.csv";
  // The mark has to be removed before the header is read, or the first column would not be called
  // `name`. The lone Latin-1 byte is not valid UTF-8 and becomes U+FFFD, costing one letter and
  // not the row.
  write_file_atomically(file, "\xEF\xBB\xBFname,lat,lon\r\nCaf\xE9,10.5,20.5\r\nPark,11.5,21.5\r\n");
  window.queue_open_answer({file.string()});
  check({{"POST", "/api/favourites/import", json::object(), R"({"status": 200, "data": {"added": 2, "already_there": 0, "unreadable": 0, "over_limit": 0}})"}});
  list = call("GET", "/api/favourites")["data"]["favourites"];
  // The two rows are added after the two points imported from text, so the file's first row is at
  // index 2.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["name"], "Caf\uFFFD");
  EXPECT_EQ(list[2]["lat"], 10.5);
}

TEST_F(PlaceCommandsTest, FavouriteExportWritesTheChosenFormat) {
  call("POST", "/api/favourites/add", {{"name", "Home, \"sweet\""}, {"lat", 30.0}, {"lon", 31.5}});
  // Format names are matched exactly: `CSV` is not `csv`, so the suggested name falls back to
  // JSON.
  check({{"POST", "/api/favourites/export", {{"format", "CSV"}}, R"({"status": 200, "data": {"cancelled": true}})"}});
  ASSERT_EQ(window.save_calls().size(), 1u);
  EXPECT_EQ(window.save_calls()[0].suggested_name, "Velorin Favourites.json");
  EXPECT_TRUE(window.save_calls()[0].filters.empty());

  fs::path csv = files / "out.csv";
  window.queue_save_answer(csv.string());
  check({{"POST", "/api/favourites/export", {{"format", "csv"}},
          R"({"status": 200, "data": {"saved_to": )" + json(csv.string()).dump() + "}}"}});
  EXPECT_EQ(window.save_calls()[1].suggested_name, "Velorin Favourites.csv");
  // The name holds a comma and quotes, so it is quoted and its inner quotes are doubled. Rows end
  // in CR LF on every system, unlike the GPX export.
  EXPECT_EQ(file_text(csv), "name,lat,lon,group,note\r\n\"Home, \"\"sweet\"\"\",30.0,31.5,,\r\n");

  fs::path js = files / "out.json";
  window.queue_save_answer(js.string());
  // No format given means JSON, and the file must equal the store's own export text.
  check({{"POST", "/api/favourites/export", json::object(), R"({"status": 200, "data": {"saved_to": )" + json(js.string()).dump() + "}}"}});
  EXPECT_EQ(file_text(js), favourites::store().export_text("json"));

  // A folder that does not exist: an internal error, nothing written.
  window.queue_save_answer((files / "no such folder" / "x.json").string());
  EXPECT_EQ(call("POST", "/api/favourites/export")["status"], 500);
}

}  // namespace
}  // namespace velorin::api
