#pragma once
// Rounding of doubles the way every reply and file of Velorin rounds: to the nearest
// value with `digits` decimals, judged on the double's exact binary value, with exact
// ties going to the even neighbour. round_to(2.675, 2) is 2.67 (2.675 is stored as
// 2.67499999...), round_to(0.125, 2) is 0.12, round_to(0.375, 2) is 0.38.

namespace velorin {

// Rounds to `digits` decimal places (digits >= 0). Non-finite values pass through.
double round_to(double x, int digits);

// Rounds to the nearest whole number, ties to even, as a 64-bit integer.
// Values outside the range of long long saturate; NaN gives 0.
long long round_whole(double x);

}  // namespace velorin
