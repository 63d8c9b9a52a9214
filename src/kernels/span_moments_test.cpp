#include "kernels/span_moments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tapsift::kernels {
namespace {

// Lengths around the vector width and past a flush of the 32-bit sums (16384 steps of 8), with
// the limits planted where the vector loop and the tail each meet them, and without them.
TEST(SpanMoments, EqualPlainArithmeticAtEveryLength) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> inside(-32767, 32766);
  for (bool limits_planted : {true, false})
    for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 1000, 131072, 131081, 300001}) {
      std::vector<std::int16_t> v(n);
      for (auto& x : v) x = static_cast<std::int16_t>(inside(rng));
      if (limits_planted) {
        v[0] = -32768;
        v[n - 1] = 32767;
        if (n > 20) std::fill(v.begin() + 3, v.begin() + 20, std::int16_t{-32768});
      }
      std::int64_t sum = 0;
      std::uint64_t squares = 0, limits = 0;
      for (std::int16_t x : v) {
        sum += x;
        squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(x) * x);
        limits += x == -32768 || x == 32767;
      }
      const Moments16 m = moments_i16(v.data(), n);
      EXPECT_EQ(m.min, *std::min_element(v.begin(), v.end())) << n;
      EXPECT_EQ(m.max, *std::max_element(v.begin(), v.end())) << n;
      EXPECT_EQ(m.sum, sum) << n;
      EXPECT_EQ(m.squares, squares) << n;
      EXPECT_EQ(m.at_limits, limits) << n;
    }
}

}  // namespace
}  // namespace tapsift::kernels
