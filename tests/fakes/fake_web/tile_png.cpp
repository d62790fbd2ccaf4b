/*
 * Paints a tile into a pixel buffer and encodes it as a PNG file, with zlib supplying the
 * compression and checksums. Painting goes from back to front (background, grid, roads, border,
 * label plate, text), since a later fill replaces the pixels under it. The finished pixels become
 * scanlines, which are deflated and written as IDAT between IHDR and IEND. No state outlives a
 * call, so the picture depends on z, x and y alone.
 */
#include "fakes/fake_web/tile_png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_web {
namespace {

constexpr int kSize = 256;

struct Rgb {
  std::uint8_t r, g, b;
};

// A 3 x 5 pixel font: each glyph is five rows of three bits, the high bit on the left.
const std::array<std::array<std::uint8_t, 5>, 11> kGlyphs = {{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 1, 2, 2},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
    {1, 1, 2, 4, 4},  // /
}};

class Image {
 public:
  explicit Image(Rgb background) : pixels_(kSize * kSize, background) {}

  // The rectangle is clipped to the image, so callers may pass one that hangs over an edge: x0 =
  // -6 with w = 12 paints columns 0 to 5.
  void fill(int x0, int y0, int w, int h, Rgb c) {
    for (int y = std::max(0, y0); y < std::min(kSize, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(kSize, x0 + w); ++x) pixels_[y * kSize + x] = c;
    }
  }

  // Text of digits and slashes, each font pixel a square of `scale` pixels.
  void text(const std::string& s, int x0, int y0, int scale, Rgb c) {
    int x = x0;
    for (char ch : s) {
      // Glyph 10 is the slash, stored after the ten digits. Another character, such as a minus
      // sign, draws nothing but still takes up its cell.
      int glyph = ch == '/' ? 10 : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
      if (glyph >= 0) {
        for (int row = 0; row < 5; ++row) {
          for (int col = 0; col < 3; ++col) {
            // 4 >> col tests bits 4, 2, 1 from left to right, so a row of 6 lights the left and
            // middle columns.
            if (kGlyphs[glyph][row] & (4 >> col)) fill(x + col * scale, y0 + row * scale, scale, scale, c);
          }
        }
      }
      x += 4 * scale;
    }
  }

  // Scanlines as PNG wants them: a filter byte (none) before each row of RGB bytes.
  std::string scanlines() const {
    std::string raw;
    raw.reserve(kSize * (1 + 3 * kSize));
    for (int y = 0; y < kSize; ++y) {
      raw.push_back('\0');
      for (int x = 0; x < kSize; ++x) {
        const Rgb& p = pixels_[y * kSize + x];
        raw.push_back(static_cast<char>(p.r));
        raw.push_back(static_cast<char>(p.g));
        raw.push_back(static_cast<char>(p.b));
      }
    }
    return raw;
  }

 private:
  std::vector<Rgb> pixels_;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the CRC covers type and data, hence the joined body.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string deflate(const std::string& raw) {
  // size is the buffer's capacity going in and the compressed length coming out, which the resize
  // below relies on.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
    throw std::runtime_error("tile image: compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string tile_png(int z, long x, long y) {
  Image image({232, 228, 218});
  // A faint grid, two roads whose places follow the tile, and the tile's border.
  for (int k = 32; k < kSize; k += 32) {
    image.fill(k, 0, 1, kSize, {218, 213, 201});
    image.fill(0, k, kSize, 1, {218, 213, 201});
  }
  // For non-negative x and y the remainder is 0 to 159, so a road starts between 48 and 207 and
  // its 6 pixels fit. Tile x = 3, y = 5 gives 166 % 160 + 48 = 54.
  int road_x = static_cast<int>((x * 37 + y * 11) % 160) + 48;
  int road_y = static_cast<int>((y * 53 + x * 7) % 160) + 48;
  image.fill(road_x, 0, 6, kSize, {255, 255, 255});
  image.fill(0, road_y, kSize, 6, {255, 255, 255});
  image.fill(0, 0, kSize, 1, {170, 163, 148});
  image.fill(0, 0, 1, kSize, {170, 163, 148});

  std::string label = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
  // A character cell is 16 pixels wide at scale 4, so 14 characters (224) keep that scale and 15
  // (240) drop to 3.
  int scale = label.size() * 16 <= 232 ? 4 : 3;
  int width = static_cast<int>(label.size()) * 4 * scale - scale;
  image.fill((kSize - width) / 2 - 6, 118 - 6, width + 12, 5 * scale + 12, {250, 248, 242});
  image.text(label, (kSize - width) / 2, 118, scale, {90, 84, 72});

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, kSize);
  put_u32(header, kSize);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", deflate(image.scanlines()));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace fake_web
