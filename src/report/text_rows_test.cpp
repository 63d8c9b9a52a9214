#include "report/text_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "runtime/format.hpp"
#include "support/failing_threads.hpp"
#include "support/memory_source.hpp"

namespace tapsift {
namespace {

using rt::Array;
using rt::ClassId;
using testing::make_array;

// Random whole values that both forms write as plain numbers (the hex form needs v + 32768 >= 0).
template <class T>
Array random_array(ClassId cls, std::size_t nr, std::size_t nc, std::uint32_t seed) {
  std::mt19937 rng(seed);
  double lo = -32768, hi = 32767;
  if constexpr (std::is_integral_v<T>) {
    lo = std::max<double>(lo, static_cast<double>(std::numeric_limits<T>::min()));
    hi = std::min<double>(hi, static_cast<double>(std::numeric_limits<T>::max()));
  }
  std::uniform_int_distribution<int> dist(static_cast<int>(lo), static_cast<int>(hi));
  return make_array<T>(cls, nr, nc, [&](std::size_t) { return dist(rng); });
}

// The rows formatted one value at a time with C's printf.
std::string plain_text(const Array& ts, TextForm form, double multiplier) {
  std::string text;
  char buf[512];
  for (std::size_t r = 0; r < ts.rows(); ++r) {
    for (std::size_t c = 0; c < ts.cols(); ++c) {
      const double v = ts.at(c * ts.rows() + r);
      if (form == TextForm::kAscii) {
        std::snprintf(buf, sizeof buf, "%7.3f ", v * multiplier);
      } else {
        std::snprintf(buf, sizeof buf, "%4.4llx", static_cast<unsigned long long>(v + 32768));
      }
      text += buf;
    }
    text += '\n';
  }
  return text;
}

std::string written_text(const Array& ts, TextForm form, double multiplier,
                         const TextRowSizes& sizes) {
  std::string text;
  write_text_rows(ts, form, multiplier, sizes, [&](std::string_view piece) { text += piece; });
  return text;
}

// The same rows read from a source stored in units `unit_cols` wide as they are written.
std::string streamed_text(const Array& ts, TextForm form, double multiplier,
                          const TextRowSizes& sizes, std::size_t unit_cols) {
  std::string text;
  const testing::MemorySource source(ts, 1, unit_cols);
  write_source_rows(source, ts.cls(), ts.rows(), ts.cols(), form, multiplier, sizes,
                    [&](std::string_view piece) { text += piece; });
  return text;
}

using Table = TextRowSizes::ValueTextTable;

// Both ways of writing the values, through their texts made once and through the engine, give
// the bytes of the plain loop, from an array in memory and read from a source as they are
// written (stored whole, and in units narrower than a row).
void expect_plain_text(const Array& ts, TextForm form, double multiplier, TextRowSizes sizes,
                       const std::string& what) {
  const std::string plain = plain_text(ts, form, multiplier);
  for (Table table : {Table::kAlways, Table::kNever}) {
    sizes.table = table;
    const std::string how = what + (form == TextForm::kAscii ? " ASCII" : " hex") +
                            (table == Table::kAlways ? " by table" : " by engine");
    EXPECT_TRUE(written_text(ts, form, multiplier, sizes) == plain) << how;
    if (ts.rows() == 0 || ts.cols() == 0) continue;
    EXPECT_TRUE(streamed_text(ts, form, multiplier, sizes, ts.cols()) == plain)
        << how << " streamed";
    EXPECT_TRUE(streamed_text(ts, form, multiplier, sizes, 3) == plain)
        << how << " streamed in units 3 wide";
  }
}

// Sizes that cut the rows into pieces of `piece_rows` rows, `per_group` pieces to a group.
TextRowSizes small_sizes(std::size_t nc, std::size_t piece_rows, std::size_t per_group,
                         unsigned threads) {
  TextRowSizes s;
  s.piece_values = piece_rows * nc;
  s.pieces_per_group = per_group;
  s.group_bytes = std::size_t{1} << 30;
  s.threads = threads;
  return s;
}

TEST(TextRows, EqualPlainFormattingWhateverTheCut) {
  struct Case {
    const char* name;
    std::size_t nr, nc;
    std::size_t piece_rows, per_group;
    unsigned threads;
  } cases[] = {
      {"three groups, threads", 11, 5, 2, 2, 3},
      {"three groups, one thread", 11, 5, 2, 2, 1},
      {"many groups of one piece", 97, 3, 1, 1, 4},
      {"many groups, more threads", 301, 4, 3, 2, 8},
      {"one row", 1, 7, 1, 1, 4},
      {"one column", 13, 1, 2, 2, 4},
      {"one value", 1, 1, 1, 1, 4},
      {"one group", 9, 6, 3, 16, 4},
      {"rows of one piece, groups cut to 8 rows", 19, 40, 1, 9, 4},
      {"default cut", 37, 503, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Array ts = random_array<std::int16_t>(ClassId::kInt16, c.nr, c.nc, 7);
    const TextRowSizes sizes = c.piece_rows == 0
                                   ? TextRowSizes{}
                                   : small_sizes(c.nc, c.piece_rows, c.per_group, c.threads);
    expect_plain_text(ts, TextForm::kAscii, 0.001, sizes, c.name);
    expect_plain_text(ts, TextForm::kHex, 0, sizes, c.name);
  }
}

// The cut's byte budget for a group counts the class's element size.
TEST(TextRows, EveryClassEqualsPlainFormatting) {
  TextRowSizes sizes;
  sizes.piece_values = 8;
  sizes.group_bytes = 64;
  sizes.threads = 4;
  const std::size_t nr = 41, nc = 4;
  const Array values[] = {
      random_array<double>(ClassId::kDouble, nr, nc, 1),
      random_array<float>(ClassId::kSingle, nr, nc, 2),
      random_array<std::int8_t>(ClassId::kInt8, nr, nc, 3),
      random_array<std::uint8_t>(ClassId::kUInt8, nr, nc, 4),
      random_array<std::uint8_t>(ClassId::kLogical, nr, nc, 5),
      random_array<std::int16_t>(ClassId::kInt16, nr, nc, 6),
      random_array<std::uint16_t>(ClassId::kUInt16, nr, nc, 7),
      random_array<std::uint16_t>(ClassId::kChar, nr, nc, 8),
      random_array<std::int32_t>(ClassId::kInt32, nr, nc, 9),
      random_array<std::uint32_t>(ClassId::kUInt32, nr, nc, 10),
      random_array<std::int64_t>(ClassId::kInt64, nr, nc, 11),
      random_array<std::uint64_t>(ClassId::kUInt64, nr, nc, 12),
  };
  for (const Array& ts : values) {
    expect_plain_text(ts, TextForm::kAscii, 0.25, sizes, std::string(ts.class_name()));
    expect_plain_text(ts, TextForm::kHex, 0, sizes, std::string(ts.class_name()));
  }
}

// Every value of each 8- and 16-bit class, under multipliers whose products round at a half
// (0.0005 * 1, 0.0125 * 1), are negative (0 * -0.001 is -0.000), or make long texts (1.0, 1e6
// and 1e40: slots of 16, 32 and 64 bytes; 1e300: too long for a slot, so the engine writes every
// value).
TEST(TextRows, EveryValueOfThe8And16BitClassesEqualsPlainFormatting) {
  TextRowSizes sizes;
  sizes.piece_values = 4096;
  const Array values[] = {
      make_array<std::int16_t>(ClassId::kInt16, 1, 65536, [](std::size_t i) { return i; }),
      make_array<std::uint16_t>(ClassId::kUInt16, 256, 256, [](std::size_t i) { return i; }),
      make_array<std::int8_t>(ClassId::kInt8, 16, 16, [](std::size_t i) { return i; }),
      make_array<std::uint8_t>(ClassId::kUInt8, 256, 1, [](std::size_t i) { return i; }),
  };
  for (const Array& ts : values) {
    const std::string what = std::string(ts.class_name()) + " x ";
    for (double m : {0.001, 0.0005, 0.0125, 1.0, -0.001, 1e6, 1e40, 1e300}) {
      if (m == 1e300 && ts.numel() > 256) continue;  // slow to print; the 8-bit classes show it
      char name[32];
      std::snprintf(name, sizeof name, "%g", m);
      expect_plain_text(ts, TextForm::kAscii, m, sizes, what + name);
    }
    expect_plain_text(ts, TextForm::kHex, 0, sizes, what + "hex");
  }
  // A NaN product has no plain counterpart to compare with here; both ways agree.
  sizes.table = Table::kAlways;
  const std::string by_table = written_text(values[0], TextForm::kAscii, NAN, sizes);
  sizes.table = Table::kNever;
  EXPECT_EQ(by_table, written_text(values[0], TextForm::kAscii, NAN, sizes));
}

// Values no table holds, each written by its own path: NaN, the infinities, magnitudes beyond the
// exact scaling, signed zeros, ties of the printed decimals, and, for the hex form, values that
// 16 bits do not hold among values that they do (a row of each). Every byte is the engine's
// (itself C printf's), in memory and streamed, with and without the int16 texts for the fitting
// row, and the streamed hex form counts the misfits.
TEST(TextRows, ValuesOfWiderClassesEqualTheEngineValueByValue) {
  const double edges[] = {0.0,      -0.0,      0.5,   -1.5,       0.0625,    2.5e-4,  1234.5,
                          -32768,   32767,     32768, -32769,     1e13,      -4.5e15, 1e300,
                          INFINITY, -INFINITY, NAN,   99999.9995, 1e9 + 0.5, 65535.0, 7.0};
  const std::size_t count = std::size(edges);
  // Element i of the 3-row array (column order): row 1 holds values that fit 16 bits only, -0.0
  // among them (whose ASCII text keeps its sign), so that its hex text is the hex kernel's; rows 0
  // and 2 the edges, within [lo, hi] and `fill` for a value that is not a number of the class.
  auto values_of = [&](double lo, double hi, double fill) {
    return [=](std::size_t i) {
      const std::size_t r = i % 3, c = i / 3;
      if (r == 1) return c == 9 ? -0.0 : static_cast<double>(c) - (lo < 0 ? 9 : 0);
      const double v = edges[(c + r) % count];
      return lo == -INFINITY || std::isfinite(v) ? std::clamp(v, lo, hi) : fill;
    };
  };
  const Array values[] = {
      make_array<double>(ClassId::kDouble, 3, count, values_of(-INFINITY, INFINITY, NAN)),
      make_array<float>(ClassId::kSingle, 3, count, values_of(-INFINITY, INFINITY, NAN)),
      make_array<std::int32_t>(ClassId::kInt32, 3, count, values_of(-2e9, 2e9, 0)),
      make_array<std::uint32_t>(ClassId::kUInt32, 3, count, values_of(0, 4e9, 1)),
      make_array<std::int64_t>(ClassId::kInt64, 3, count, values_of(-9e15, 9e15, 2)),
  };
  const rt::Format hex = rt::Format::compile("%4.4x");
  for (const Array& ts : values) {
    for (double m : {0.001, 1.0, -0.001, 1e6}) {
      std::string ascii, hex_text;
      std::uint64_t misfits = 0;
      for (std::size_t r = 0; r < ts.rows(); ++r) {
        for (std::size_t c = 0; c < ts.cols(); ++c) {
          const double v = ts.at(c * ts.rows() + r);
          char buf[512];
          std::snprintf(buf, sizeof buf, "%7.3f ", v * m);
          ascii += buf;
          const double h = v + 32768.0;
          hex.print_doubles(hex_text, {&h, 1});
          misfits += v >= -32768 && v <= 32767 && v == std::floor(v) ? 0 : 1;
        }
        ascii += '\n';
        hex_text += '\n';
      }
      const std::string what = std::string(ts.class_name()) + " x " + std::to_string(m);
      TextRowSizes by_table = small_sizes(ts.cols(), 1, 1, 3);
      by_table.table = Table::kAlways;  // the fitting row by the int16 texts
      for (const TextRowSizes& sizes :
           {TextRowSizes{}, small_sizes(ts.cols(), 1, 1, 3), by_table}) {
        EXPECT_TRUE(written_text(ts, TextForm::kAscii, m, sizes) == ascii) << what;
        EXPECT_TRUE(written_text(ts, TextForm::kHex, m, sizes) == hex_text) << what << " hex";
        for (std::size_t unit_cols : {ts.cols(), std::size_t{4}}) {
          EXPECT_TRUE(streamed_text(ts, TextForm::kAscii, m, sizes, unit_cols) == ascii) << what;
          std::string text;
          std::atomic<std::uint64_t> counted{0};
          const testing::MemorySource source(ts, 1, unit_cols);
          write_source_rows(
              source, ts.cls(), ts.rows(), ts.cols(), TextForm::kHex, m, sizes,
              [&](std::string_view piece) { text += piece; }, {}, &counted);
          EXPECT_TRUE(text == hex_text) << what << " hex streamed";
          EXPECT_EQ(counted.load(), misfits) << what;
        }
      }
    }
  }
}

// Random values, and the extremes -32768 and 32767, at the default cut.
TEST(TextRows, LargeRandomInt16EqualsPlainFormatting) {
  Array ts = random_array<std::int16_t>(ClassId::kInt16, 61, 4099, 5);
  auto* data = static_cast<std::int16_t*>(ts.mutable_data());
  data[0] = -32768;
  data[61 * 4099 - 1] = 32767;
  data[17] = 32767;
  data[61 * 2000 + 3] = -32768;
  expect_plain_text(ts, TextForm::kAscii, 0.001, {}, "random");
  expect_plain_text(ts, TextForm::kHex, 0, {}, "random");
}

// Streamed rows longer than a piece are cut into parts (at whole units of the source where it
// has them), the line end after the last part only.
TEST(TextRows, StreamedLongRowsCutIntoPartsEqualPlainFormatting) {
  const Array ts = random_array<std::int16_t>(ClassId::kInt16, 5, 23, 3);
  const Array wide = random_array<double>(ClassId::kDouble, 3, 23, 4);
  for (std::size_t piece_values : {1, 4, 5, 22}) {
    for (std::size_t unit_cols : {1, 4, 23}) {
      for (unsigned threads : {1u, 3u}) {
        TextRowSizes sizes;
        sizes.piece_values = piece_values;
        sizes.threads = threads;
        const std::string what = "pieces of " + std::to_string(piece_values) + ", units " +
                                 std::to_string(unit_cols) + ", threads " + std::to_string(threads);
        for (Table table : {Table::kAlways, Table::kNever}) {
          sizes.table = table;
          EXPECT_TRUE(streamed_text(ts, TextForm::kHex, 0, sizes, unit_cols) ==
                      plain_text(ts, TextForm::kHex, 0))
              << what << (table == Table::kAlways ? " by table" : " by engine");
          EXPECT_TRUE(streamed_text(ts, TextForm::kAscii, 0.001, sizes, unit_cols) ==
                      plain_text(ts, TextForm::kAscii, 0.001))
              << what << (table == Table::kAlways ? " by table" : " by engine");
          // A wider class's rows whose values fit 16 bits: by the int16 texts, or value by value.
          EXPECT_TRUE(streamed_text(wide, TextForm::kAscii, 0.5, sizes, unit_cols) ==
                      plain_text(wide, TextForm::kAscii, 0.5))
              << what << ", double" << (table == Table::kAlways ? " by table" : " by engine");
        }
      }
    }
  }
}

// A read of the source that fails ends the export there: nothing after the piece before it.
TEST(TextRows, AStreamedReadThatFailsEndsTheExport) {
  const Array ts = random_array<std::int16_t>(ClassId::kInt16, 40, 3, 9);
  for (unsigned threads : {1u, 4u}) {
    const testing::MemorySource source(ts, 1, 3, 5);
    std::string text;
    TextRowSizes sizes;
    sizes.piece_values = 6;  // two rows a piece
    sizes.threads = threads;
    EXPECT_THROW(write_source_rows(source, ts.cls(), 40, 3, TextForm::kHex, 0, sizes,
                                   [&](std::string_view piece) { text += piece; }),
                 std::runtime_error)
        << threads;
    EXPECT_EQ(text, plain_text(ts, TextForm::kHex, 0).substr(0, text.size())) << threads;
    EXPECT_LE(text.size(), 4 * 2 * (3 * 4 + 1)) << threads;
  }
}

TEST(TextRows, ThreadsThatCannotStartGiveTheSameText) {
  const Array ts = random_array<std::int16_t>(ClassId::kInt16, 301, 4, 5);
  for (std::size_t fail_from : {1, 2, 3}) {
    testing::FailingThreads threads(fail_from);
    TextRowSizes sizes = small_sizes(4, 3, 2, 6);
    sizes.starter = &threads;
    expect_plain_text(ts, TextForm::kAscii, 0.001, sizes,
                      "threads failing from start " + std::to_string(fail_from));
  }
}

TEST(TextRows, RowsWithoutColumnsAreLineEndsAndNoRowsNoText) {
  EXPECT_EQ(written_text(Array::zeros(ClassId::kInt16, {3, 0}), TextForm::kAscii, 1, {}), "\n\n\n");
  EXPECT_EQ(written_text(Array::zeros(ClassId::kInt16, {0, 4}), TextForm::kHex, 1, {}), "");
}

TEST(TextRows, AWriteThatFailsInTheMiddleEndsTheExport) {
  const Array ts = random_array<std::int16_t>(ClassId::kInt16, 40, 3, 9);
  for (unsigned threads : {1u, 4u}) {
    std::string text;
    int writes = 0;
    auto write = [&](std::string_view piece) {
      if (++writes == 5) throw std::runtime_error("disk full");
      text += piece;
    };
    EXPECT_THROW(write_text_rows(ts, TextForm::kHex, 0, small_sizes(3, 2, 2, threads), write),
                 std::runtime_error)
        << threads;
    EXPECT_EQ(writes, 5) << threads;
    EXPECT_EQ(text, plain_text(ts, TextForm::kHex, 0).substr(0, 4 * 2 * (3 * 4 + 1))) << threads;
  }
}

}  // namespace
}  // namespace tapsift
