/*
 * Holds put_fixed_7_3 to the C library's snprintf, text for text, on hand-picked edge values, on
 * values around rounding ties and on products of samples and multipliers. A test gathers its
 * doubles in a vector and expects mismatches() to return an empty string, so a failure prints the
 * offending inputs themselves. The random generators have fixed seeds, so the same build meets the
 * same values again.
 */
#include "kernels/fixed_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tapsift::kernels {
namespace {

// A bound on x, where the kernel compares |x| * 1000. The quotient is itself rounded, so the edge
// values take its neighbours on both sides as well.
constexpr double kLimit = 4503599627370496.0 / 1000.0;  // about 2^52 / 1000

// Checks x against C printf: the same text where the kernel writes one, and no text only for x
// outside its range. Gives a line for a mismatch, nothing otherwise.
std::string mismatch(double x) {
  // The longest text, that of the largest double, has a sign, 309 digits, the point, three
  // decimals and a space: 315 bytes and the terminator.
  char want[400];
  std::snprintf(want, sizeof want, "%7.3f ", x);
  char got[kFixed73Room + 8];
  // The kernel copies whole words and adds no terminator. With a known fill, a byte it skipped
  // inside the text shows up as an X.
  std::memset(got, 'X', sizeof got);
  const char* end = put_fixed_7_3(x, got);
  // Hex floats tell neighbouring doubles apart even when their three decimals read the same.
  char hex[64];
  std::snprintf(hex, sizeof hex, "%a", x);
  if (end == nullptr) {
    // Only NaN, the infinities and the magnitudes whose scaling leaves 2^52 go elsewhere.
    if (std::isfinite(x) && std::fabs(x) * 1000.0 < 4503599627370496.0) {
      return std::string("of ") + hex + ": no text, printf writes \"" + want + "\"\n";
    }
    // A huge finite x also ends here: its product overflows to infinity, which is not below 2^52.
    return {};
  }
  const std::string text(got, static_cast<std::size_t>(end - got));
  if (static_cast<std::size_t>(end - got) > kFixed73Room || text != want) {
    return std::string("of ") + hex + ": wrote \"" + text + "\", printf writes \"" + want + "\"\n";
  }
  return {};
}

// The first few mismatches of `values`, and their count.
std::string mismatches(const std::vector<double>& values) {
  std::string report;
  std::size_t count = 0;
  for (double x : values) {
    std::string line = mismatch(x);
    // The increment runs for each mismatch, also past the fifth: eight of them give five lines and
    // then "8 mismatches".
    if (!line.empty() && count++ < 5) report += line;
  }
  if (count != 0) report += std::to_string(count) + " mismatches\n";
  return report;
}

TEST(Fixed73Text, EdgeValuesAreThoseOfPrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.0625 is exactly 62.5 thousandths and goes to the even 62, while 0.1875 is 187.5 and goes up
  // to 188. Negative values that round to zero must keep their sign, as in " -0.000 ".
  std::vector<double> values = {0.0,
                                -0.0,
                                1e-300,
                                -1e-300,
                                5e-324,
                                -5e-324,
                                0.0001,
                                -0.0001,
                                0.0005,
                                -0.0005,
                                0.0015,
                                0.0025,
                                -0.0025,  // ties of the rounded product, not of the value
                                0.0625,
                                0.1875,
                                -0.3125,
                                2.5625,  // exact ties: to the even digit
                                0.9995,
                                9.9995,
                                99.9995,
                                999.9995,
                                9999.9995,
                                -9999.9995,
                                99999.9995,  // carry a digit
                                1.0,
                                -1.0,
                                123.456,
                                -32.768,
                                32.767,
                                1234567.0,
                                -2147483.648,
                                4294967.295,
                                std::nextafter(kLimit, 0.0),
                                -std::nextafter(kLimit, 0.0),
                                kLimit,
                                -kLimit,
                                std::nextafter(kLimit, inf),
                                1e13,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                inf,
                                -inf,
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(mismatches(values), "");
}

TEST(Fixed73Text, ValuesNearEveryTieAreThoseOfPrintf) {
  // n + 0.5 thousandths and its neighbours, over the magnitudes of the text's widths.
  std::mt19937_64 rng(7);
  std::vector<double> values;
  // The largest n, 10^15, stays below 2^52 (about 4.5 * 10^15), so the kernel has to write a text
  // for all these values.
  for (int digits = 0; digits <= 15; ++digits) {
    const auto top = static_cast<std::uint64_t>(std::pow(10.0, digits));
    std::uniform_int_distribution<std::uint64_t> n(0, top);
    for (int i = 0; i < 20000; ++i) {
      // The division rounds, so x often lies just beside the tie while x * 1000 rounds onto it;
      // this reaches the kernel's fma branch.
      double x = (static_cast<double>(n(rng)) + 0.5) / 1000.0;
      if (i % 2 != 0) x = -x;
      // 2 * x lies further from zero for either sign, so the three values are x and its neighbours
      // on both sides.
      values.insert(values.end(), {x, std::nextafter(x, 0.0), std::nextafter(x, 2 * x)});
    }
  }
  EXPECT_EQ(mismatches(values), "");
}

// The products the ASCII export prints: each class's values times multipliers of several kinds.
TEST(Fixed73Text, ProductsOfEveryClassAreThoseOfPrintf) {
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> any_exponent(-12.0, 6.0);
  // The last one is 25/8192, exact in binary, so integer samples can give true ties: 512 becomes
  // 1.5625, which prints as 1.562.
  const std::vector<double> fixed_multipliers = {0.001,  1.0,  -0.001, 0.1,
                                                 2.5e-4, 1e-7, 1e6,    0.0030517578125};
  // Indexes 0 to 7 take the fixed list; the other eight draw a random power of ten and a sign.
  auto multiplier = [&](int i) {
    return i < static_cast<int>(fixed_multipliers.size())
               ? fixed_multipliers[static_cast<std::size_t>(i)]
               : std::pow(10.0, any_exponent(rng)) * (rng() % 2 != 0 ? -1.0 : 1.0);
  };
  constexpr int kMultipliers = 16;
  constexpr int kPerMultiplier = 40000;
  struct Class {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    double (*value)(std::mt19937_64&);
  };
  // The classes share one generator, so adding or moving an entry changes the values of those
  // after it.
  const Class classes[] = {
      {"int32",
       [](std::mt19937_64& g) { return static_cast<double>(static_cast<std::int32_t>(g())); }},
      {"uint32",
       [](std::mt19937_64& g) { return static_cast<double>(static_cast<std::uint32_t>(g())); }},
      {"float32 (any bits)",
       [](std::mt19937_64& g) {
         // Random bits also yield NaN, infinities and subnormals.
         return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(g())));
       }},
      {"float32 (-1000 .. 1000)",
       [](std::mt19937_64& g) {
         // The shift leaves 53 bits, which scale exactly to [0, 1) and then to the named range
         // before narrowing to float.
         return static_cast<double>(
             static_cast<float>(static_cast<double>(g() >> 11) * 0x1.0p-53 * 2000.0 - 1000.0));
       }},
      {"float64 (any bits)", [](std::mt19937_64& g) { return std::bit_cast<double>(g()); }},
      {"int16",
       [](std::mt19937_64& g) { return static_cast<double>(static_cast<std::int16_t>(g())); }},
  };
  for (const Class& cls : classes) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(kMultipliers) * kPerMultiplier);
    for (int m = 0; m < kMultipliers; ++m) {
      const double mult = multiplier(m);
      for (int i = 0; i < kPerMultiplier; ++i) values.push_back(cls.value(rng) * mult);
    }
    EXPECT_EQ(mismatches(values), "") << cls.name;
  }
}

}  // namespace
}  // namespace tapsift::kernels
