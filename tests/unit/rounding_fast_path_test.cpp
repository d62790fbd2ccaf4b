#include "velorin/base/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace velorin {
namespace {

// The rule itself: glibc prints the exact binary value rounded half to even.
double reference(double x, int digits) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

TEST(RoundTo, AgreesWithTheExactRuleOnCoordinatesAndTies) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
  for (int k = 0; k < 200000; ++k) {
    double x = coordinate(gen);
    int digits = static_cast<int>(k % 10);
    // Every fourth value sits on or next to a decimal tie.
    if (k % 4 == 0) x = (std::trunc(x * 1e6) + 0.5) / 1e6;
    if (k % 8 == 0) x = std::nextafter(x, 0.0);
    double got = round_to(x, digits), want = reference(x, digits);
    ASSERT_EQ(got, want) << x << " to " << digits;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << x << " to " << digits;
  }
  EXPECT_EQ(round_to(2.675, 2), 2.67);
  EXPECT_EQ(round_to(0.125, 2), 0.12);
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(2.5, 0), 2.0);
  EXPECT_TRUE(std::signbit(round_to(-0.0000001, 6)));
  EXPECT_EQ(round_to(1e300, 2), 1e300);
}

}  // namespace
}  // namespace velorin
