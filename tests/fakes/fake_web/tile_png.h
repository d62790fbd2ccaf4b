#pragma once
// Map tiles for the fake web services: a 256 x 256 PNG image with its z/x/y written on
// it, a light grid and a few roads, so a screenshot shows where each tile sits.
#include <string>

namespace fake_web {

// The PNG file's bytes for tile (z, x, y).
std::string tile_png(int z, long x, long y);

}  // namespace fake_web
