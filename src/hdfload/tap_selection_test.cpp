/*
 * Checks that a tap list with a stride gives the same numbers whether Time_Series is read through
 * a source or copied in memory, and that bad lists are refused with a telling message. Each
 * element's value is computed from its own row and column, so a misplaced element shows up as a
 * wrong number. CountingSource also logs where each read begins, which lets the first test check
 * the order of access.
 */
#include "hdfload/tap_selection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hdfload/schema.hpp"
#include "runtime/error.hpp"

namespace tapsift {
namespace {

using rt::Array;

// The elements of a rows-by-cols int16 value, element (r, c) = 100 r + c, read as blocks; the
// rows of each read are logged.
class CountingSource final : public rt::ElementSource {
 public:
  CountingSource(std::uint64_t rows, std::uint64_t cols) : rows_(rows), cols_(cols) {}
  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    // SelectedElements does not check its bounds itself, so a wrong translation of rows or columns
    // shows up here.
    EXPECT_LE(row + rows, rows_);
    EXPECT_LE(col + cols, cols_);
    {
      // read is const, so the log and its mutex are mutable; the lock covers only the log, as the
      // elements are computed without shared state.
      std::lock_guard<std::mutex> lock(mutex_);
      first_rows.push_back(row);
    }
    auto* out = static_cast<std::int16_t*>(dst);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < cols; ++c) {
        // Row 6, column 9 holds 609. The largest value of the 7-by-40 case is 639, well within
        // int16.
        out[row_major ? r * cols + c : c * rows + r] =
            static_cast<std::int16_t>(100 * (row + r) + col + c);
      }
    }
  }
  std::uint64_t unit_rows() const override { return rows_; }
  std::uint64_t unit_cols() const override { return cols_; }
  void check_unchanged() const override {}
  mutable std::vector<std::uint64_t> first_rows;

 private:
  std::uint64_t rows_, cols_;
  mutable std::mutex mutex_;
};

rt::Record record_of(Array ts, std::vector<double> taps) {
  rt::Record pd;
  pd.set(schema::kTapPositionList, Array::row(taps));
  pd.set(schema::kTimeSeries, std::move(ts));
  return pd;
}

// Uses the same formula as CountingSource, stored column-major, so that both kinds of value can be
// held to one expectation.
Array in_memory(std::size_t rows, std::size_t cols) {
  Array ts = Array::allocate(rt::ClassId::kInt16, {rows, cols});
  auto* p = static_cast<std::int16_t*>(ts.mutable_data());
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) p[c * rows + r] = static_cast<std::int16_t>(100 * r + c);
  }
  return ts;
}

TEST(TapSelection, ListsAndStridesGiveTheSameValuesFromASourceAndFromMemory) {
  // 3305 stands at rows 2 and 6, so a request for it must select row 6, the last one.
  const std::vector<double> taps = {3301, 3302, 3305, 4101, 4102, 4103, 3305};
  // In the second case samples 3 to 38 at step 7 keep the 0-based columns 2, 9, 16, 23, 30 and 37.
  // In the third, -1 as the first tap stands for 3301, the smallest, and so selects rows 0 and 1.
  const struct {
    const char* what;
    std::vector<std::pair<double, double>> ranges;
    double si, ei;
    std::uint64_t step;
    std::vector<std::uint64_t> rows;
    std::vector<double> kept_taps;
    std::uint64_t first_col, cols;
  } cases[] = {
      {"single taps and a range, in the order asked",
       {{4101, 4103}, {3301, 3301}, {3302, 3302}},
       -1,
       -1,
       1,
       {3, 4, 5, 0, 1},
       {4101, 4102, 4103, 3301, 3302},
       0,
       40},
      {"a tap held twice takes its last position; a stride",
       {{3305, 3305}, {3301, 3301}},
       3,
       38,
       7,
       {6, 0},
       {3305, 3301},
       2,
       6},
      {"a range's default sides",
       {{4102, 4103}, {-1, 3302}},
       -1,
       1,
       1,
       {4, 5, 0, 1},
       {4102, 4103, 3301, 3302},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = std::make_shared<CountingSource>(7, 40);
    rt::Record from_file = record_of(Array::from_source(rt::ClassId::kInt16, 7, 40, source), taps);
    rt::Record from_memory = record_of(in_memory(7, 40), taps);
    const TapSelection selection = select_tap_list(from_file, c.ranges, c.si, c.ei, c.step);
    EXPECT_EQ(selection.rows, c.rows);
    EXPECT_EQ(selection.first_col, c.first_col);
    EXPECT_EQ(selection.cols, c.cols);
    const Array& kept = from_file.get(schema::kTapPositionList);
    ASSERT_EQ(kept.numel(), c.kept_taps.size());
    for (std::size_t i = 0; i < c.kept_taps.size(); ++i) EXPECT_EQ(kept.at(i), c.kept_taps[i]);
    // Called for its change to the tap list; the selection made from the other record is applied
    // to both.
    select_tap_list(from_memory, c.ranges, c.si, c.ei, c.step);
    apply_selection(from_file, selection);
    apply_selection(from_memory, selection);

    const Array& view = from_file.get(schema::kTimeSeries);
    const Array& copy = from_memory.get(schema::kTimeSeries);
    ASSERT_EQ(view.rows(), c.rows.size());
    ASSERT_EQ(copy.rows(), c.rows.size());
    ASSERT_EQ(view.cols(), c.cols);
    for (bool row_major : {true, false}) {
      // A block inside the selection: rows 1.. and columns 1.. where there are some.
      const std::uint64_t r0 = c.rows.size() > 1 ? 1 : 0, c0 = c.cols > 1 ? 1 : 0;
      // Starting past the first row and column tests the offsets. In the first case the block
      // shows rows 4, 5, 0 and 1, so the inner reads should begin at row 0 and then at row 4.
      const std::uint64_t nr = c.rows.size() - r0, nc = c.cols - c0;
      std::vector<std::int16_t> got(nr * nc);
      // Cleared for each layout, since the starts of two passes joined, such as 0, 4, 0, 4, would
      // not be sorted.
      source->first_rows.clear();
      view.source()->read(r0, nr, c0, nc, got.data(), row_major);
      EXPECT_TRUE(std::is_sorted(source->first_rows.begin(), source->first_rows.end()))
          << "the rows are read in the file's order";
      for (std::uint64_t r = 0; r < nr; ++r) {
        for (std::uint64_t k = 0; k < nc; ++k) {
          // In the second case the first element wanted is row 0, column 2 + 1 * 7 = 9, so its
          // value is 9.
          const std::int16_t want =
              static_cast<std::int16_t>(100 * c.rows[r0 + r] + c.first_col + (c0 + k) * c.step);
          EXPECT_EQ(got[row_major ? r * nc + k : k * nr + r], want);
          // `got` is indexed from the start of the block, but the copy holds the whole selection,
          // so r0 and c0 are added here.
          EXPECT_EQ(static_cast<const std::int16_t*>(copy.data())[(c0 + k) * copy.rows() + r0 + r],
                    want);
        }
      }
    }
  }
}

TEST(TapSelection, ARowAskedTwiceOrATapNotHeldIsRefusedByName) {
  const std::vector<double> taps = {3301, 3302, 3305};
  // The first list meets row 1 again after 3301 to 3305 took rows 0 to 2, and the message counts
  // it from 1 as row 2. The third fails on its first range, where 3305 stands after 3301.
  const struct {
    std::vector<std::pair<double, double>> ranges;
    const char* message;
  } cases[] = {
      {{{3301, 3305}, {3302, 3302}}, "Tap 3302 (row 2 of Tap_Position_List) is asked twice"},
      {{{3301, 3301}, {3309, 3309}}, "equals 3309"},
      {{{3305, 3301}, {3302, 3302}}, "xlist"},
  };
  for (const auto& c : cases) {
    rt::Record pd = record_of(in_memory(3, 5), taps);
    try {
      select_tap_list(pd, c.ranges, -1, -1, 1);
      // Reached only if nothing was raised; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const rt::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tapsift
