/*
 * Feeds free text and map links to the coordinate parser and compares the whole list of points, so
 * order, duplicates and wrongly accepted numbers all count. Lower down, the angle scanner beneath
 * it is checked for values, hemisphere letters and the mark that makes an angle structured. The
 * last test covers the cut applied to clipboard text, with a clipboard installed for the whole
 * process and taken out again.
 */
#include "velorin/core/places/coords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velorin/platform/clipboard.h"
#include "velorin/base/utf8.h"

namespace velorin {

// Google Test finds this by argument-dependent lookup, so it cannot move into the unnamed
// namespace below. It makes a failed comparison show coordinates.
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.lat << ", " << p.lon << ")"; }

namespace {

using coords::parse_coordinates;

struct Case {
  const char* text;
  // In the order the parser must return them; empty when the text holds no point.
  std::vector<Point> points;
};

TEST(ParseCoordinates, FindsThePointsOfEachText) {
  const std::vector<Point> cairo{{30.0444, 31.2357}};
  const std::vector<Point> none{};
  // Worked example: 33°52'07.7'' is 33 + 52/60 + 7.7/3600 = 33.8688056, and S makes it negative. A
  // letter sets the sign rather than flipping it, so "-33.8688 S" stays negative. Bare whole
  // numbers or all-zero decimals are no point, while degree signs make "30° 31°" one. In the long
  // link the points come by link form, not by place in the text, and the free pair after it is
  // dropped.
  const Case cases[] = {
      {"30.0444, 31.2357", cairo},
      {"30,0444 31,2357", cairo},
      {"30.0444/31.2357", cairo},
      {"30.0444 lng=31.2357", cairo},
      {"lat: 30.0444, lon: 31.2357", cairo},
      {"Latitude 30.0444 Longitude: 31.2357", cairo},
      {"30.0444 x 31.2357", none},
      {"30°02'40.0\"N 31°14'08.5\"E", {{30.0444444, 31.2356944}}},
      {"33°52'07.7''S 151°12'33.5''E", {{-33.8688056, 151.2093056}}},
      {"33\u00BA52\u20327.7\u2033S 151\u00BA12\u203233.5\u201DE", {{-33.8688056, 151.2093056}}},
      {"N 30° 2.667' E 31° 14.142'", {{30.04445, 31.2357}}},
      {"N 40° 42.767' W 74° 0.35'", {{40.7127833, -74.0058333}}},
      {"40.7128 N, 74.0060 W", {{40.7128, -74.006}}},
      {"40.7128N 74.0060W", {{40.7128, -74.006}}},
      {"151.2093 E 33.8688 S", {{-33.8688, 151.2093}}},
      {"-33.8688 S, 151.2093 E", {{-33.8688, 151.2093}}},
      {"+33.8688 S, 151.2093 E", {{-33.8688, 151.2093}}},
      {"\u221233.8688 151.2093", {{-33.8688, 151.2093}}},
      {"30 31", none},
      {"30.000, 31.000", none},
      {"30° 31°", {{30.0, 31.0}}},
      {"30\u02DA 31\u02DA", none},
      {"95.1, 20.5", none},
      {"https://maps.example.com/?q=0.0,0.0", none},
      {"12.5 13.5 14.5 15.5", {{12.5, 13.5}, {14.5, 15.5}}},
      {"30.5 x 31.5 32.5", {{31.5, 32.5}}},
      {"30° 61' 31° 0'", none},
      {"59.3293; 18.0686", none},
      {"59.3293 | 18.0686", none},
      {"https://www.google.com/maps/place/Cairo/@30.0444,31.2357,17z/data=!3d30.1!4d31.2?q=29.9,31.1 and 12.5 13.5",
       {{30.0444, 31.2357}, {29.9, 31.1}, {30.1, 31.2}}},
      {"https://maps.example.com/?cp=47.6062~-122.3321", {{47.6062, -122.3321}}},
      {"https://maps.example.com/?Q=40.7%2c-74.0", {{40.7, -74.0}}},
      {"https://maps.example.com/?sll=40.7 -74.0&DADDR=41.5,-73.5", {{40.7, -74.0}, {41.5, -73.5}}},
      {"https://www.openstreetmap.org/?mlat=51.5&mlon=-0.12#map=15/51.5/-0.12", {{51.5, -0.12}}},
      {"https://www.openstreetmap.org/#map=15/48.8584/2.2945", {{48.8584, 2.2945}}},
      {"@123.45,10 and @+30.5,31 and @30,31.5", none},  // no link form matches, and no free pair
      {"\u0663\u0660.\u0660\u0664\u0664\u0664, \u0663\u0661.\u0662\u0663\u0665\u0667", cairo},  // Arabic-Indic digits
      {"30.0444\u00A031.2357", cairo},        // no-break space
      {"30.0444,\u300031.2357", cairo},       // ideographic space
      {"   \t\n ", none},
      {"", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_coordinates(c.text), c.points) << "text: " << c.text;
  }
}

TEST(ParseCoordinates, ListsEachPointOnceAndStopsAtTheLimit) {
  // The middle latitude differs only in the eighth decimal, so it counts as the same point.
  EXPECT_EQ(parse_coordinates("30.0444, 31.2357\n30.04440004, 31.2357\n30.0444, 31.2357"),
            (std::vector<Point>{{30.0444, 31.2357}}));
  EXPECT_EQ(parse_coordinates("@30.5,31.5 @30.5,31.5 ?q=30.5,31.5"), (std::vector<Point>{{30.5, 31.5}}));

  std::string text;
  std::vector<Point> expected;
  // Latitudes run from 10.5 to 79.5, all valid and distinct. If duplicates counted, the default
  // limit of 50 would be used up after 25 different points.
  for (int i = 0; i < 70; ++i) {
    double lat = 10.5 + i, lon = 20.25;
    text += std::to_string(lat) + ", " + std::to_string(lon) + "\n";
    if (i < 50) expected.push_back({lat, lon});
    text += std::to_string(lat) + ", " + std::to_string(lon) + "\n";  // duplicates do not count against the limit
  }
  EXPECT_EQ(parse_coordinates(text), expected);
  EXPECT_EQ(parse_coordinates(text, 3), (std::vector<Point>(expected.begin(), expected.begin() + 3)));
}

TEST(ParseCoordinates, AnglesKnowWhetherTheyAreStructured) {
  // Four angles: one with a ring above, one with an ordinal sign, a bare negative number, and one
  // whose trailing W makes 8 into -8.
  auto angles = coords::detail::angles("30\u02DA 12.5\u00BA -7.25 8 W");
  ASSERT_EQ(angles.size(), 4u);
  EXPECT_EQ(angles[0].value, 30.0);
  EXPECT_FALSE(angles[0].structured) << "the ring above alone does not structure an angle";
  EXPECT_TRUE(angles[1].structured);
  EXPECT_EQ(angles[2].value, -7.25);
  EXPECT_FALSE(angles[2].structured);
  EXPECT_EQ(angles[3].value, -8.0);
  EXPECT_EQ(angles[3].hemisphere, 'W');
  EXPECT_TRUE(angles[3].structured);

  // A letter after an angle that has a leading letter belongs to the next angle.
  angles = coords::detail::angles("N 30 E 31");
  ASSERT_EQ(angles.size(), 2u);
  EXPECT_EQ(angles[0].hemisphere, 'N');
  EXPECT_EQ(angles[1].hemisphere, 'E');
  EXPECT_EQ(angles[1].value, 31.0);
}

// Returns the same text on every read, whatever the desktop's clipboard holds.
class FixedClipboard : public platform::Clipboard {
 public:
  explicit FixedClipboard(std::string text) : text_(std::move(text)) {}
  std::string read_text() override { return text_; }

 private:
  std::string text_;
};

TEST(ReadClipboardText, IsEmptyWithoutAWindowAndCutTo20000Characters) {
  // Looks up the clipboard on each call, so it follows every install below. With none installed
  // the lookup must still give an object to read from.
  auto read_clipboard_text = [] { return coords::cut_clipboard_text(platform::current_clipboard()->read_text()); };
  platform::install_clipboard(nullptr);
  EXPECT_EQ(read_clipboard_text(), "");

  std::string long_text;
  for (int i = 0; i < 15'000; ++i) long_text += "a\u00E9";  // 30,000 code points, 45,000 bytes
  platform::install_clipboard(std::make_shared<FixedClipboard>(long_text));
  std::string text = read_clipboard_text();
  EXPECT_EQ(utf8::length(text), 20'000u);
  // 20,000 code points are 10,000 pairs of three bytes each, so the cut falls at byte 30,000 and
  // splits no character.
  EXPECT_EQ(text, long_text.substr(0, 30'000));
  platform::install_clipboard(nullptr);
}

}  // namespace
}  // namespace velorin
