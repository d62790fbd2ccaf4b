#include "velorin/base/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velorin {

double round_to(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (digits < 0) digits = 0;
  // Fast path: when x * 10^digits lies clearly away from a tie, the nearest whole number
  // to the computed product is also the nearest to the exact one, and dividing it by the
  // exact power of ten gives the double nearest to the rounded decimal, as below.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (digits <= 8) {
    double p = kPow10[digits];
    double y = x * p;
    if (std::fabs(y) < 0x1p40) {  // an error of the product below 2^-13
      double r = std::nearbyint(y);
      if (std::fabs(y - r) < 0.5 - 0x1p-10) {
        if (r == 0.0) return std::copysign(0.0, x);
        return r / p;
      }
    }
  }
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
