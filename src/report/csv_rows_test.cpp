#include "report/csv_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "report/csv_texts.hpp"
#include "support/memory_source.hpp"

namespace tapsift {
namespace {

using rt::Array;
using rt::ClassId;

// The CSV lines of `ts` made one value at a time: the index, then each tap's text.
std::string plain_rows(const Array& ts, double multiplier, std::uint64_t first,
                       std::uint64_t step) {
  const CsvValue value(multiplier);
  std::string text;
  const auto* data = static_cast<const std::int16_t*>(ts.data());
  for (std::size_t c = 0; c < ts.cols(); ++c) {
    text += std::to_string(first + c * step);
    for (std::size_t r = 0; r < ts.rows(); ++r) {
      text += ',';
      value.append_integer(data[c * ts.rows() + r], text);
    }
    text += '\n';
  }
  return text;
}

std::string written_rows(const Array& ts, const CsvSizes& sizes) {
  std::string text;
  bool header = true;
  write_csv_rows(ts, std::vector<std::string>(ts.rows(), "t"), 5, 3, 0.001, sizes,
                 [&](std::string_view piece) {
                   if (!header) text += piece;
                   header = false;
                 });
  return text;
}

// Read from a source, samples come a group of pieces at a time into two buffers: every piece,
// the ramped ones at both ends among them, takes its columns from its own group, whatever the
// groups, the storage units and the threads.
TEST(CsvRows, PiecesReadInGroupsGiveEachSampleOnce) {
  constexpr std::size_t kTaps = 3, kSamples = 101;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  const Array ts = testing::make_array<std::int16_t>(ClassId::kInt16, kTaps, kSamples,
                                                     [&](std::size_t) { return dist(rng); });
  const std::string plain = plain_rows(ts, 0.001, 5, 3);
  for (const std::size_t piece_samples : {1, 4, 9}) {
    for (const std::size_t group_pieces : {1, 2, 5}) {
      for (const std::size_t unit_cols : {std::size_t{1}, std::size_t{4}, kSamples}) {
        for (const unsigned threads : {1u, 3u}) {
          CsvSizes sizes;
          sizes.piece_values = piece_samples * kTaps;
          sizes.group_bytes = group_pieces * piece_samples * kTaps * sizeof(std::int16_t);
          sizes.threads = threads;
          const Array sourced =
              Array::from_source(ts.cls(), kTaps, kSamples,
                                 std::make_shared<testing::MemorySource>(ts, kTaps, unit_cols));
          EXPECT_TRUE(written_rows(sourced, sizes) == plain)
              << "pieces of " << piece_samples << " samples, groups of " << group_pieces
              << ", units of " << unit_cols << ", " << threads << " threads";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tapsift
