/*
 * Checks to_samples against sample_of for ten element types. check_class spreads a list of edge
 * values over the vector blocks and the scalar tail, converts them in one call, then compares the
 * returned count and each sample with results worked out one value at a time.
 */
#include "kernels/sixteen_bit_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tapsift::kernels {
namespace {

// Every class, its edge values at every lane of the vector code and in the scalar tail: each
// sample is the one-by-one sample_of, and the misfits are the values that are not whole numbers
// in -32768 .. 32767.
template <class T>
void check_class(const char* name, const std::vector<double>& edges) {
  std::vector<T> values;
  // Each round starts the list one place later, so an edge value is tried in different lanes.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      values.push_back(static_cast<T>(edges[(i + shift) % edges.size()]));
    }
  }
  // Eight rounds make a multiple of eight elements, so this one is left over for the scalar tail.
  values.push_back(static_cast<T>(edges.back()));  // a tail of odd length
  std::vector<std::int16_t> got(values.size(), 0x5555);
  std::uint64_t misfits = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = static_cast<double>(values[i]);
    misfits += v >= -32768.0 && v <= 32767.0 && v == std::floor(v) ? 0 : 1;
  }
  EXPECT_EQ(to_samples(values.data(), values.size(), got.data()), misfits) << name;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got[i], sample_of(static_cast<double>(values[i])))
        << name << ", value " << static_cast<double>(values[i]) << " at " << i;
  }
}

TEST(SixteenBitSamples, EveryClassGivesTheSamplesAndMisfitsOfItsValuesOneByOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 32767.5 and -32768.5 clamp to the limits yet still count as misfits. 1e-310 is a misfit as a
  // double, but becomes 0 as a float and fits.
  const std::vector<double> reals = {
      0,     -0.0,   0.5,  -0.5,  1.5, 2.5,  -2.5, 32767,  -32768,   32767.5, -32768.5,
      32768, -32769, 1e10, -1e10, inf, -inf, nan,  1e-310, 12345.25, -7,      100};
  check_class<float>("float", reals);
  check_class<double>("double", reals);
  const std::vector<double> ints = {0,      1,       -1,           32767,        32768,
                                    -32768, -32769,  65535,        2147483647,   -2147483648,
                                    100000, -100000, 4294967295.0, 2147483648.0, 7};
  check_class<std::int32_t>("int32", ints);
  check_class<std::uint32_t>("uint32", ints);
  check_class<std::int64_t>("int64", ints);
  check_class<std::uint64_t>("uint64", ints);
  check_class<std::int16_t>("int16", {0, -1, 32767, -32768, 5});
  // 32768 and 65535 would turn negative if merely cast to int16, so they test the clamp of the
  // uint16 branch.
  check_class<std::uint16_t>("uint16", {0, 1, 32767, 32768, 65535, 9});
  check_class<std::int8_t>("int8", {0, -128, 127, 3});
  check_class<std::uint8_t>("uint8", {0, 255, 128, 3});
}

}  // namespace
}  // namespace tapsift::kernels
