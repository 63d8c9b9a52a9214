#pragma once

// Pure computation: the statistics of each tap (row) of a time history, accumulated from blocks
// of its elements in any order and from any number of threads. No system call, no thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/array.hpp"
#include "statistics/exact.hpp"

namespace tapsift::statistics {

// One tap's statistics, scaled by the multiplier they were asked with.
struct TapSummary {
  std::uint64_t samples = 0;    // samples that are numbers (NaNs left out)
  std::uint64_t nan = 0;        // NaN samples
  std::uint64_t at_limits = 0;  // samples at the class's lowest or highest value (infinities)
  // Defined only when samples > 0.
  double mean = 0, std = 0, rms = 0, min = 0, max = 0;
  std::uint64_t min_column = 0, max_column = 0;  // 0-based column of the first min and max
};

// The sums of one tap so far: exact for integer classes (128-bit sum, 256-bit sum of squares);
// for single and double, Neumaier's compensated summation of the values and of their exact
// squares (TwoSum on every addition into a sum and its correction, the squares split by a fused
// multiply-add), so that the error stays within about n * 2^-104 of the sum of magnitudes: far
// within one unit in the last place of a mean or rms of a million samples.
struct TapSums {
  std::uint64_t samples = 0, nan = 0, at_limits = 0;
  Int128 sum = 0;
  UInt256 squares;
  double sum_high = 0, sum_low = 0, squares_high = 0, squares_low = 0;
  // The extremes: integers in `imin`/`imax`, floats in `fmin`/`fmax`; columns 0-based.
  Int128 imin = 0, imax = 0;
  double fmin = 0, fmax = 0;
  std::uint64_t min_column = 0, max_column = 0;

  // Adds `other`, which holds other samples of the same tap (an equal extreme keeps the earlier
  // column).
  void merge(const TapSums& other, bool floating);
};

// The statistics of a rows-by-cols time history of class `cls` (a numeric class), with the range
// of each tap's samples over each of `cells` equal spans of its columns (cells <= cols) for a
// picture. add_block may be called from several threads at once; each element must be added
// exactly once.
class TimeHistoryStatistics {
 public:
  TimeHistoryStatistics(rt::ClassId cls, std::size_t rows, std::size_t cols, std::size_t cells);
  TimeHistoryStatistics(const TimeHistoryStatistics&) = delete;
  TimeHistoryStatistics& operator=(const TimeHistoryStatistics&) = delete;

  // Adds the block of rows [row, row + rows) and columns [col, col + cols), its elements at
  // `data` row by row when `row_major`, else column by column (as ElementSource::read gives it).
  void add_block(std::size_t row, std::size_t rows, std::size_t col, std::size_t cols,
                 const void* data, bool row_major);
  // Adds every element of the in-memory value `ts` (this statistics' class and size).
  void add_array(const rt::Array& ts);

  // Whether every element has been added (each row's samples and NaNs make up its columns).
  bool complete() const;
  // The number of elements added so far.
  std::uint64_t added() const;

  // Each tap's statistics, every value multiplied by `multiplier`: for integer classes the
  // doubles nearest multiplier * the exact values.
  std::vector<TapSummary> summaries(double multiplier) const;

  rt::ClassId cls() const { return cls_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t cells() const { return cells_; }
  // The cell of column `col`.
  std::size_t cell_of(std::size_t col) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(col) * cells_ / cols_);
  }
  // The smallest and largest number of row `row` among the samples of cell `cell` and the first
  // sample of the next cell (as a line through the samples covers the cell), unscaled; NaN for a
  // cell that holds no number.
  float cell_min(std::size_t row, std::size_t cell) const { return cell_min_[row * cells_ + cell]; }
  float cell_max(std::size_t row, std::size_t cell) const { return cell_max_[row * cells_ + cell]; }

 private:
  rt::ClassId cls_;
  std::size_t rows_, cols_, cells_;
  bool floating_;
  std::mutex mutex_;  // guards everything below
  std::vector<TapSums> sums_;
  std::vector<float> cell_min_, cell_max_;
  std::vector<std::size_t> cell_start_;  // the first column of each cell, and cols_ at the end
};

// The number of cells a picture of a rows-by-cols time history gets: at most `width` and cols,
// and no more than `budget` cells in all (at least one per row).
std::size_t cells_for(std::size_t rows, std::size_t cols, std::size_t width,
                      std::size_t budget = std::size_t{2} << 20);

}  // namespace tapsift::statistics
