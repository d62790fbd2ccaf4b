// The fake web services' map tiles: PNG images per z/x/y, and 404 for other paths.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_web/fake_web.h"

namespace {

// Fetches map tiles from the fake web server over HTTP and checks the replies byte by byte. The
// helper joins four bytes, highest first, so 00 00 01 00 gives 256, and its cast to unsigned char
// keeps bytes of 0x80 and above from sign-extending.
std::uint32_t be32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

TEST(FakeWebTiles, ServesAPngPerTileAndRefusesOtherPaths) {
  fake_web::FakeWebServer web;
  std::string tiles = web.services()["map_tiles"];
  EXPECT_EQ(tiles, web.base_url() + "/tiles/{z}/{x}/{y}.png");

  httplib::Client client("127.0.0.1", web.port());
  auto first = client.Get("/tiles/15/17603/10749.png");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/png");
  const std::string& png = first->body;
  // Signature (8 bytes) plus a whole IHDR chunk (4 + 4 + 13 + 4) make 33, so the fixed offsets
  // below stay inside the body.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 256u);
  EXPECT_EQ(be32(png, 20), 256u);
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");

  auto other = client.Get("/tiles/15/17604/10749.png");
  ASSERT_TRUE(other);
  EXPECT_NE(other->body, png);  // each tile shows its own numbers

  for (const char* bad : {"/tiles/15/17603.png", "/tiles/a/b/c.png", "/tiles/15/1/2.jpg"}) {
    auto reply = client.Get(bad);
    ASSERT_TRUE(reply) << bad;
    EXPECT_EQ(reply->status, 404) << bad;
  }
  // Two tiles and three refused paths: a 404 is counted too.
  EXPECT_EQ(web.count(fake_web::Service::map_tiles), 5u);
}
