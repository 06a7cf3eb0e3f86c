// The clamped byte conversions shared by the area filters: Trunc and Round (halves to
// even) with a 64-bit significand, clamped before converting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "imaging/proc/ProcPrivate.h"

namespace {

TEST(ByteConversion, TruncAndRoundClampedToAByte) {
  struct TCase {
    long double v;
    int trunc, round;
  };
  const long double below1 = 1 - 0x1p-63L;  // the largest long double below 1
  const TCase cases[] = {
      {-1e30L, 0, 0},
      {-0.7L, 0, 0},
      {0, 0, 0},
      {0.5L, 0, 0},  // a half goes to the even neighbour
      {below1, 0, 1},
      {1, 1, 1},
      {1.5L, 1, 2},
      {2.5L, 2, 2},
      {3.5L, 3, 4},
      {71.99999999999999955591L, 71, 72},
      {254.5L, 254, 254},
      {255 - 0x1p-56L, 254, 255},
      {255, 255, 255},
      {255.5L, 255, 255},
      {1e30L, 255, 255},
      {std::numeric_limits<long double>::infinity(), 255, 255},
      {std::numeric_limits<long double>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.v));
    EXPECT_EQ(ieproc::TruncClampByte(c.v), c.trunc);
    EXPECT_EQ(ieproc::RoundClampByte(c.v), c.round);
  }
  // Every whole level and every level plus a quarter, a half and three quarters.
  for (int i = 0; i < 255; ++i) {
    for (long double frac : {0.0L, 0.25L, 0.5L, 0.75L}) {
      const long double v = i + frac;
      ASSERT_EQ(ieproc::TruncClampByte(v), i) << static_cast<double>(v);
      const int even = (i % 2 == 0) ? i : i + 1;
      const int expected = frac < 0.5L ? i : (frac > 0.5L ? i + 1 : even);
      ASSERT_EQ(ieproc::RoundClampByte(v), expected) << static_cast<double>(v);
    }
  }
}

}  // namespace
