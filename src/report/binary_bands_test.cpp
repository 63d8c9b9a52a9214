#include "report/binary_bands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "support/failing_threads.hpp"
#include "support/memory_source.hpp"

namespace tapsift {
namespace {

using rt::Array;
using rt::ClassId;
using testing::make_array;

// Every element in column order as a little-endian 16-bit integer, rounded to nearest (halves
// away from zero) and saturated, NaN as 0: the bytes of the in-memory binary export.
std::string expected_bytes(const Array& a) {
  std::string out;
  for (std::size_t i = 0; i < a.numel(); ++i) {
    const double v = a.at(i);
    std::int16_t w = 0;
    if (v != v) {
      w = 0;
    } else if (v >= 32767) {
      w = 32767;
    } else if (v <= -32768) {
      w = -32768;
    } else {
      w = static_cast<std::int16_t>(std::lround(v));
    }
    const auto u = static_cast<std::uint16_t>(w);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string banded(const rt::ElementSource& source, const Array& a, BandSizes sizes) {
  std::string out;
  const std::size_t count = write_int16_bands(source, a.cls(), a.rows(), a.cols(), sizes,
                                              [&](std::string_view bytes) { out += bytes; });
  EXPECT_EQ(count, a.numel());
  return out;
}

// Bands of any width (whole units of the source where it has several across), on one thread
// or several, give the bytes of the in-memory export, for int16 and for classes converted value
// by value (rounding, saturation, NaN).
TEST(BinaryBands, EqualTheInMemoryBytesWhateverTheBands) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  const double odd[] = {0.5, -0.5, 1.5, -2.5, 40000, -40000, NAN, 32766.5, -32768.5, 1e300};
  const Array values[] = {
      make_array<std::int16_t>(ClassId::kInt16, 7, 23, [&](std::size_t) { return any16(rng); }),
      make_array<double>(ClassId::kDouble, 7, 23,
                         [&](std::size_t i) { return i % 3 ? odd[i % 10] : any16(rng) / 7.0; }),
      make_array<std::uint8_t>(ClassId::kUInt8, 7, 23, [](std::size_t i) { return i * 7; }),
      make_array<std::uint16_t>(ClassId::kUInt16, 7, 23, [](std::size_t i) { return i * 397; }),
      make_array<std::int32_t>(ClassId::kInt32, 7, 23,
                               [](std::size_t i) { return (i % 2 ? -1 : 1) * i * 1000; }),
  };
  for (const Array& a : values) {
    const std::string expected = expected_bytes(a);
    for (std::size_t band_cols : {1, 3, 23}) {
      for (std::size_t unit_cols : {1, 2, 5, 23}) {
        for (unsigned threads : {1u, 3u}) {
          const testing::MemorySource source(a, 7, unit_cols);
          BandSizes sizes;
          sizes.band_bytes = 2 * a.rows() * band_cols;
          sizes.threads = threads;
          EXPECT_TRUE(banded(source, a, sizes) == expected)
              << a.class_name() << ", bands of " << band_cols << ", units " << unit_cols
              << ", threads " << threads;
        }
      }
    }
  }
}

// Threads that cannot start are done without: the same bytes.
TEST(BinaryBands, ThreadsThatCannotStartGiveTheSameBytes) {
  const Array a =
      make_array<double>(ClassId::kDouble, 5, 40, [](std::size_t i) { return i * 1.5; });
  for (std::size_t fail_from : {1, 2}) {
    testing::FailingThreads threads(fail_from);
    const testing::MemorySource source(a, 5, 40);
    BandSizes sizes;
    sizes.band_bytes = 2 * 5 * 3;
    sizes.threads = 4;
    sizes.starter = &threads;
    EXPECT_TRUE(banded(source, a, sizes) == expected_bytes(a)) << fail_from;
  }
}

// A read that fails ends the export: its error is passed on, no band after it is written.
TEST(BinaryBands, AReadThatFailsEndsTheExport) {
  const Array a = make_array<std::int16_t>(ClassId::kInt16, 4, 30, [](std::size_t i) { return i; });
  for (unsigned threads : {1u, 4u}) {
    const testing::MemorySource source(a, 4, 30, 3);
    BandSizes sizes;
    sizes.band_bytes = 2 * 4 * 5;
    sizes.threads = threads;
    std::string out;
    EXPECT_THROW(write_int16_bands(source, a.cls(), 4, 30, sizes,
                                   [&](std::string_view bytes) { out += bytes; }),
                 std::runtime_error);
    EXPECT_LE(out.size(), std::size_t{2 * 2 * 4 * 5}) << threads;
    EXPECT_EQ(out, expected_bytes(a).substr(0, out.size())) << threads;
  }
}

}  // namespace
}  // namespace tapsift
