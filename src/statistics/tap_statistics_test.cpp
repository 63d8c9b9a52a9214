/*
 * Feeds small time histories with known answers to TimeHistoryStatistics and compares the results
 * for each row. Tests that add data do so through add_block first and then ask summaries for the
 * moments, extremes and counts, or read the picture cells directly. The last two tests cover how
 * columns are divided into cells and the text that stats_csv writes.
 */
#include "statistics/tap_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "statistics/stats_csv.hpp"

namespace tapsift::statistics {
namespace {

// Expected values from exact rational arithmetic (Python's fractions), rounded to nearest; the
// plain double formula misses the mean of the fifth case and the std of the sixth.
struct ExactCase {
  // The expected std divides by the number of samples, not by one less: 1, 2, 3, 4 have squared
  // deviations summing to 5, and the square root of 5/4 is 1.118. Hexadecimal literals state each
  // double exactly, so no decimal conversion rounds them.
  double multiplier;
  std::vector<std::int32_t> values;
  double mean, std, rms;
} const kExactCases[] = {
    {0x1.999999999999ap-4,
     {1, 2},
     0x1.3333333333334p-3,
     0x1.999999999999ap-5,
     0x1.43d136248490fp-3},
    {0x1.0624dd2f1a9fcp-10,
     {0, 500, -1250},
     -0x1.0000000000000p-2,
     0x1.78d26149296afp-1,
     0x1.8df7da2e66e88p-1},
    {0x1.0000000000000p-15,
     {32767, -32768, 5, 7},
     0x1.6000000000000p-14,
     0x1.6a087c9ca1c97p-1,
     0x1.6a087cc7699fbp-1},
    {1.0, {1, 2, 3, 4}, 0x1.4000000000000p+1, 0x1.1e3779b97f4a8p+0, 0x1.5e8add236a58fp+1},
    {0x1.6666666666666p-1,
     {2147483647, -2147483648, 12345},
     0x1.6808888888888p+11,
     0x1.24a1e34c376d1p+30,
     0x1.24a1e34c3ae30p+30},
    {-0x1.3333333333333p-2,
     {3, 9, 27},
     -0x1.f333333333333p+1,
     0x1.879acd87c398ep+1,
     0x1.3d3c6ea8b9fb6p+2},
};

TEST(TapStatistics, IntegerMomentsAreTheNearestDoublesOfTheExactValues) {
  for (const ExactCase& c : kExactCases) {
    const std::size_t n = c.values.size();
    TimeHistoryStatistics stats(rt::ClassId::kInt32, 1, n, n);
    // In two blocks, so that the merge is part of it.
    stats.add_block(0, 1, 0, 1, c.values.data(), true);
    // Every case holds at least two values, so this second block is never empty.
    stats.add_block(0, 1, 1, n - 1, c.values.data() + 1, true);
    ASSERT_TRUE(stats.complete());
    const TapSummary s = stats.summaries(c.multiplier).at(0);
    EXPECT_EQ(s.samples, n);
    EXPECT_EQ(s.mean, c.mean) << "case of multiplier " << c.multiplier;
    EXPECT_EQ(s.std, c.std) << "case of multiplier " << c.multiplier;
    EXPECT_EQ(s.rms, c.rms) << "case of multiplier " << c.multiplier;
  }
}

TEST(TapStatistics, ExtremesTheirFirstColumnsAndLimitsInEitherOrderOfBlocks) {
  // Two taps, five samples, column order: tap 0 = 5 -32768 7 -32768 32767, tap 1 = 2 2 2 2 2.
  const std::vector<std::int16_t> column_order = {5, 2, -32768, 2, 7, 2, -32768, 2, 32767, 2};
  for (bool split : {false, true}) {
    TimeHistoryStatistics stats(rt::ClassId::kInt16, 2, 5, 5);
    // With two rows per column, column 3 begins at element 3 * 2 = 6, hence the offset of the
    // first block.
    if (split) {
      // The later columns first: an equal minimum found later must not take the first column.
      stats.add_block(0, 2, 3, 2, column_order.data() + 6, false);
      stats.add_block(0, 2, 0, 3, column_order.data(), false);
    } else {
      stats.add_block(0, 2, 0, 5, column_order.data(), false);
    }
    const std::vector<TapSummary> s = stats.summaries(2.0);
    EXPECT_EQ(s[0].min, -65536.0);
    EXPECT_EQ(s[0].min_column, 1u) << "split " << split;
    EXPECT_EQ(s[0].max, 65534.0);
    EXPECT_EQ(s[0].max_column, 4u);
    EXPECT_EQ(s[0].at_limits, 3u);
    EXPECT_EQ(s[1].std, 0.0);
    EXPECT_EQ(s[1].mean, 4.0);
    EXPECT_EQ(s[1].min_column, 0u);
    // Cell values ignore the multiplier 2.0 given to summaries, so the raw -32768 is expected
    // here, not -65536.
    EXPECT_EQ(stats.cell_min(0, 1), -32768.0f);
    EXPECT_EQ(stats.cell_max(1, 4), 2.0f);
  }
}

TEST(TapStatistics, ANegativeMultiplierSwapsTheExtremes) {
  const std::vector<std::uint8_t> row = {3, 0, 9, 255};
  TimeHistoryStatistics stats(rt::ClassId::kUInt8, 1, 4, 2);
  stats.add_block(0, 1, 0, 4, row.data(), true);
  // The raw maximum 255 in column 3 scales to the minimum -255, and the raw minimum 0 in column 1
  // becomes the maximum, so the columns must trade places along with the values.
  const TapSummary s = stats.summaries(-1.0).at(0);
  EXPECT_EQ(s.min, -255.0);
  EXPECT_EQ(s.min_column, 3u);
  EXPECT_EQ(s.max, 0.0);
  EXPECT_EQ(s.max_column, 1u);
  EXPECT_EQ(s.at_limits, 2u);  // 0 and 255
  EXPECT_GE(s.std, 0.0);
}

TEST(TapStatistics, SixtyFourBitSumsStayExact) {
  // The squares pass 2^128: a 128-bit sum of squares would wrap.
  const std::vector<std::int64_t> row = {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::min(), 0, 0};
  TimeHistoryStatistics stats(rt::ClassId::kInt64, 1, 4, 4);
  stats.add_block(0, 1, 0, 4, row.data(), true);
  const TapSummary s = stats.summaries(1.0).at(0);
  // The sum -2^64 over four samples gives -2^62. The mean square is 2^125 and the squared mean
  // 2^124, so the variance is 2^124, the std 2^62 and the rms 2^62.5.
  EXPECT_EQ(s.mean, -0x1p62);
  EXPECT_EQ(s.std, 0x1p62);
  EXPECT_EQ(s.rms, std::sqrt(2.0) * 0x1p62);
  EXPECT_EQ(s.at_limits, 2u);
}

TEST(TapStatistics, FloatsLeaveNaNsOutAndCountInfinitiesAtTheLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> rows = {nan, 1.0, 3.0, 2.0, -inf, nan, nan, nan};  // 2 by 4, by row
  TimeHistoryStatistics stats(rt::ClassId::kDouble, 2, 4, 4);
  stats.add_block(0, 2, 0, 4, rows.data(), true);
  ASSERT_TRUE(stats.complete());
  const std::vector<TapSummary> s = stats.summaries(1.0);
  EXPECT_EQ(s[0].samples, 3u);
  EXPECT_EQ(s[0].nan, 1u);
  EXPECT_EQ(s[0].mean, 2.0);
  EXPECT_EQ(s[0].min_column, 1u);
  // The lone -inf counts as a sample as well as a limit hit, while the three NaNs raise only the
  // NaN count.
  EXPECT_EQ(s[1].samples, 1u);
  EXPECT_EQ(s[1].nan, 3u);
  EXPECT_EQ(s[1].at_limits, 1u);
  EXPECT_EQ(s[1].min, -inf);
  // Cell 1 looks at columns 1 and 2, both NaN in this row; isnan is needed because NaN compares
  // unequal even to itself.
  EXPECT_TRUE(std::isnan(stats.cell_min(1, 1)));
}

TEST(TapStatistics, CompensatedFloatSumsHoldAMillionSamples) {
  // 0.1 a million times plus one large value: a plain running sum is off by hundreds of ulps.
  const std::size_t n = 1'000'001;
  std::vector<float> row(n, 0.1f);
  row[0] = 1e7f;
  TimeHistoryStatistics stats(rt::ClassId::kSingle, 1, n, 100);
  stats.add_block(0, 1, 0, n, row.data(), true);
  // The reference uses the float nearest 0.1, as the samples do; the double 0.1 would shift the
  // mean by far more than the tolerance.
  const long double exact = (1e7L + 1'000'000.0L * static_cast<long double>(0.1f)) / n;
  const TapSummary s = stats.summaries(1.0).at(0);
  const double ulp = std::nextafter(s.mean, INFINITY) - s.mean;
  EXPECT_LE(std::fabs(s.mean - static_cast<double>(exact)), 2 * ulp);
}

TEST(TapStatistics, CellsCoverTheColumnsInEqualSpans) {
  TimeHistoryStatistics stats(rt::ClassId::kInt8, 1, 10, 3);
  EXPECT_EQ(stats.cell_of(0), 0u);
  // With 10 columns in 3 cells, column 3 gives 3 * 3 / 10 = 0 and column 4 gives 12 / 10 = 1.
  EXPECT_EQ(stats.cell_of(3), 0u);
  EXPECT_EQ(stats.cell_of(4), 1u);
  EXPECT_EQ(stats.cell_of(9), 2u);
  // The default budget is 2097152 cells: 1024 rows could have 2048 each, so the width 1400
  // decides, while 100000 rows leave only 20 each.
  EXPECT_EQ(cells_for(1024, 300000, 1400), 1400u);
  EXPECT_EQ(cells_for(100000, 300000, 1400), 20u);
  EXPECT_EQ(cells_for(4, 7, 1400), 7u);
}

TEST(StatsCsv, ShortestDecimalsAndEmptyFieldsForATapWithoutNumbers) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {1e300, "1e+300"},
               {-0.0, "-0"},
               {3301, "3301"},
               {0.30000000000000004, "0.30000000000000004"},
               {123456789012, "123456789012"}};
  for (const auto& c : cases) EXPECT_EQ(shortest(c.v), c.text) << c.text;

  TapSummary full;
  full.samples = 3, full.mean = 0.5, full.std = 0.25, full.rms = 0.75, full.min = -1, full.max = 2;
  full.min_column = 0, full.max_column = 2, full.at_limits = 1;
  TapSummary none;
  none.nan = 4;
  const double taps[] = {3301, 3302};
  const TapSummary rows[] = {full, none};
  // Columns are written as 11 + column * 5, so 0 becomes 11 and 2 becomes 21. A tap without
  // samples leaves its five values and two column fields empty but still writes its limit and NaN
  // counts.
  EXPECT_EQ(stats_csv(taps, rows, 11, 5),
            std::string(kStatsHeader) + "3301,3,0.5,0.25,0.75,-1,2,11,21,1,0\n3302,0,,,,,,,,0,4\n");
}

}  // namespace
}  // namespace tapsift::statistics
