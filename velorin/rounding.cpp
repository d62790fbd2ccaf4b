#include "velorin/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velorin {

double round_to(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (digits < 0) digits = 0;
  // glibc's printf converts the exact binary value and rounds ties to even, which is
  // precisely the rule; the round trip through text keeps it in one place.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  double r = std::strtod(buf, nullptr);
  if (r == 0.0) return std::copysign(0.0, x);
  return r;
}

long long round_whole(double x) {
  if (std::isnan(x)) return 0;
  double r = std::nearbyint(x);  // default rounding mode: ties to even
  if (r >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(r);
}

}  // namespace velorin
