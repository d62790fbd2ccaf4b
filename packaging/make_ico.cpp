// velorin-make-ico OUT.ico IN.png...: writes a Windows icon file holding the given PNG
// images, one entry each, in the order given. The container is a 6-byte header and a
// 16-byte directory entry per image, followed by the PNG files as they are, which Windows
// Vista and later read (GTK's loader does not: the Linux window takes a PNG itself). Images
// must be square, 1 to 256 pixels.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Image {
  std::string bytes;
  uint32_t side = 0;
};

uint32_t big_endian32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// The PNG's bytes and its side, or an error text.
std::string read_png(const std::filesystem::path& file, Image& image) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + file.string();
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string& b = image.bytes;
  // The signature, then the IHDR chunk: length 13, type, width, height.
  if (b.size() < 33 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) {
    return file.string() + " is not a PNG image";
  }
  uint32_t width = big_endian32(b, 16), height = big_endian32(b, 20);
  if (width != height || width < 1 || width > 256) {
    return file.string() + " is " + std::to_string(width) + "x" + std::to_string(height) +
           ", not a square of 1 to 256 pixels";
  }
  image.side = width;
  return {};
}

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string icon_file(const std::vector<Image>& images) {
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon, not a cursor
  put16(out, uint32_t(images.size()));
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (const Image& image : images) {
    uint8_t side = image.side == 256 ? 0 : uint8_t(image.side);  // 0 stands for 256
    out.push_back(char(side));
    out.push_back(char(side));
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    put16(out, 1);     // colour planes
    put16(out, 32);    // bits per pixel
    put32(out, uint32_t(image.bytes.size()));
    put32(out, offset);
    offset += uint32_t(image.bytes.size());
  }
  for (const Image& image : images) out += image.bytes;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velorin-make-ico OUT.ico IN.png...\n");
    return 2;
  }
  std::vector<Image> images(size_t(argc - 2));
  for (int i = 2; i < argc; ++i) {
    std::string error = read_png(argv[i], images[size_t(i - 2)]);
    if (!error.empty()) {
      std::fprintf(stderr, "velorin-make-ico: %s\n", error.c_str());
      return 1;
    }
  }
  // Written beside the target and renamed over it, so a failed run leaves no half icon.
  const std::filesystem::path out = argv[1];
  const std::filesystem::path part = out.string() + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    std::string bytes = icon_file(images);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "velorin-make-ico: cannot write %s\n", part.string().c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, out, ec);
  if (ec) {
    std::fprintf(stderr, "velorin-make-ico: cannot write %s: %s\n", out.string().c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
