#include "statistics/tap_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kernels/block_reorder.hpp"
#include "kernels/span_moments.hpp"
#include "runtime/error.hpp"

namespace tapsift::statistics {

namespace {

constexpr float kNoNumber = std::numeric_limits<float>::quiet_NaN();

// s + v into (high, low): Knuth's TwoSum puts the rounding error of the addition into low.
inline void compensated_add(double& high, double& low, double v) {
  const double sum = high + v;
  const double bv = sum - high;
  const double error = (high - (sum - bv)) + (v - bv);
  high = sum;
  low += error;
}

inline void widen_cell(float& cell_min, float& cell_max, float lo, float hi) {
  if (std::isnan(cell_min) || lo < cell_min) cell_min = lo;
  if (std::isnan(cell_max) || hi > cell_max) cell_max = hi;
}

// One row's consecutive samples p[0 .. n), whose first is column `col`, into
// its sums (integer classes).
template <class T>
void add_integers(const T* p, std::size_t n, std::size_t col, TapSums& s, float& cell_min,
                  float& cell_max) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    // The time histories of pressure taps: a vector kernel.
    const kernels::Moments16 m = kernels::moments_i16(p, n);
    const bool first = s.samples == 0;
    if (first || m.min < s.imin) {
      std::size_t i = 0;
      while (p[i] != m.min) ++i;
      s.imin = m.min;
      s.min_column = col + i;
    }
    if (first || m.max > s.imax) {
      std::size_t i = 0;
      while (p[i] != m.max) ++i;
      s.imax = m.max;
      s.max_column = col + i;
    }
    s.samples += n;
    s.sum += m.sum;
    s.squares.add(static_cast<UInt128>(m.squares));
    s.at_limits += m.at_limits;
    widen_cell(cell_min, cell_max, static_cast<float>(m.min), static_cast<float>(m.max));
    return;
  }
  using Sum = std::conditional_t<(sizeof(T) <= 4), std::int64_t, Int128>;
  using Squares = std::conditional_t<(sizeof(T) <= 2), std::uint64_t, UInt128>;
  constexpr T kLowest = std::numeric_limits<T>::lowest();
  constexpr T kHighest = std::numeric_limits<T>::max();
  T lo = kHighest, hi = kLowest;
  Sum sum = 0;
  Squares squares = 0;
  std::uint64_t limits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T x = p[i];
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
    sum += x;
    if constexpr (sizeof(T) == 8) {
      const UInt128 magnitude =
          x < 0 ? -static_cast<UInt128>(static_cast<Int128>(x)) : static_cast<UInt128>(x);
      s.squares.add(magnitude * magnitude);
    } else {
      using Wide = std::conditional_t<(sizeof(T) <= 2), std::int64_t, Int128>;
      squares += static_cast<Squares>(static_cast<Wide>(x) * x);
    }
    limits += (x == kLowest) | (x == kHighest);
  }
  const bool first = s.samples == 0;
  if (first || lo < s.imin) {
    std::size_t i = 0;
    while (p[i] != lo) ++i;
    s.imin = lo;
    s.min_column = col + i;
  }
  if (first || hi > s.imax) {
    std::size_t i = 0;
    while (p[i] != hi) ++i;
    s.imax = hi;
    s.max_column = col + i;
  }
  s.samples += n;
  s.sum += sum;
  if constexpr (sizeof(T) < 8) s.squares.add(static_cast<UInt128>(squares));
  s.at_limits += limits;
  widen_cell(cell_min, cell_max, static_cast<float>(lo), static_cast<float>(hi));
}

// The same for single and double: NaNs counted and left out, infinities counted at the limits.
template <class T>
void add_floats(const T* p, std::size_t n, std::size_t col, TapSums& s, float& cell_min,
                float& cell_max) {
  double lo = 0, hi = 0;
  std::size_t lo_at = 0, hi_at = 0, numbers = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = p[i];
    if (std::isnan(x)) {
      ++s.nan;
      continue;
    }
    if (numbers == 0 || x < lo) lo = x, lo_at = i;
    if (numbers == 0 || x > hi) hi = x, hi_at = i;
    ++numbers;
    s.at_limits += std::isinf(x);
    compensated_add(s.sum_high, s.sum_low, x);
    const double square = x * x;
    compensated_add(s.squares_high, s.squares_low, square);
    if constexpr (std::is_same_v<T, double>) s.squares_low += std::fma(x, x, -square);
  }
  if (numbers == 0) return;
  const bool first = s.samples == 0;
  if (first || lo < s.fmin) s.fmin = lo, s.min_column = col + lo_at;
  if (first || hi > s.fmax) s.fmax = hi, s.max_column = col + hi_at;
  s.samples += numbers;
  widen_cell(cell_min, cell_max, static_cast<float>(lo), static_cast<float>(hi));
}

template <class T>
void add_span(const T* p, std::size_t n, std::size_t col, TapSums& s, float& cell_min,
              float& cell_max) {
  if constexpr (std::is_floating_point_v<T>) {
    add_floats<T>(p, n, col, s, cell_min, cell_max);
  } else {
    add_integers<T>(p, n, col, s, cell_min, cell_max);
  }
}

}  // namespace

void TapSums::merge(const TapSums& other, bool floating) {
  nan += other.nan;
  at_limits += other.at_limits;
  if (other.samples == 0) return;
  if (samples == 0) {
    imin = other.imin, imax = other.imax, fmin = other.fmin, fmax = other.fmax;
    min_column = other.min_column, max_column = other.max_column;
  } else if (floating) {
    if (other.fmin < fmin || (other.fmin == fmin && other.min_column < min_column)) {
      fmin = other.fmin, min_column = other.min_column;
    }
    if (other.fmax > fmax || (other.fmax == fmax && other.max_column < max_column)) {
      fmax = other.fmax, max_column = other.max_column;
    }
  } else {
    if (other.imin < imin || (other.imin == imin && other.min_column < min_column)) {
      imin = other.imin, min_column = other.min_column;
    }
    if (other.imax > imax || (other.imax == imax && other.max_column < max_column)) {
      imax = other.imax, max_column = other.max_column;
    }
  }
  samples += other.samples;
  sum += other.sum;
  squares.add(other.squares);
  compensated_add(sum_high, sum_low, other.sum_high);
  sum_low += other.sum_low;
  compensated_add(squares_high, squares_low, other.squares_high);
  squares_low += other.squares_low;
}

TimeHistoryStatistics::TimeHistoryStatistics(rt::ClassId cls, std::size_t rows, std::size_t cols,
                                             std::size_t cells)
    : cls_(cls),
      rows_(rows),
      cols_(cols),
      cells_(cols == 0 ? 0 : std::clamp<std::size_t>(cells, 1, cols)),
      floating_(cls == rt::ClassId::kDouble || cls == rt::ClassId::kSingle),
      sums_(rows),
      cell_min_(rows * cells_, kNoNumber),
      cell_max_(rows * cells_, kNoNumber) {
  // The first column of each cell: ceil(cell * cols / cells); one past the last for cells.
  cell_start_.resize(cells_ + 1);
  for (std::size_t cell = 0; cell <= cells_; ++cell) {
    cell_start_[cell] =
        static_cast<std::size_t>((static_cast<UInt128>(cell) * cols_ + cells_ - 1) / cells_);
  }
  if (cls == rt::ClassId::kChar || cls == rt::ClassId::kLogical) {
    rt::raise("No statistics of a " + std::string(rt::class_name(cls)) + " time history.");
  }
}

void TimeHistoryStatistics::add_block(std::size_t row, std::size_t rows, std::size_t col,
                                      std::size_t cols, const void* data, bool row_major) {
  if (rows == 0 || cols == 0) return;
  if (row + rows > rows_ || col + cols > cols_) {
    rt::raise("Internal error: a block outside the time history reached its statistics.");
  }
  // A cell's range also takes the first sample of the next cell, as a line through the samples
  // covers it: a spike shows even where a cell holds one sample. So the cells from the one
  // before the block's first take part.
  const std::size_t last_cell = cell_of(col + cols - 1);
  const std::size_t first_cell = cell_of(col) - (cell_of(col) > 0 ? 1 : 0);
  const std::size_t cell_count = last_cell - first_cell + 1;
  std::vector<TapSums> sums(rows);
  std::vector<float> cmin(rows * cell_count, kNoNumber), cmax(rows * cell_count, kNoNumber);
  const auto start = [this](std::size_t cell) { return cell_start_[cell]; };
  rt::visit_class(cls_, [&](auto zero) {
    using T = decltype(zero);
    // One row's samples, consecutive, into its sums and cells.
    const auto add_row = [&](const T* p, std::size_t r) {
      for (std::size_t cell = first_cell; cell <= last_cell; ++cell) {
        const std::size_t begin = std::max(start(cell), col);
        const std::size_t end = std::min(start(cell + 1), col + cols);
        if (begin >= end) continue;
        const T* q = p + (begin - col);
        const std::size_t k = r * cell_count + (cell - first_cell);
        add_span<T>(q, end - begin, begin, sums[r], cmin[k], cmax[k]);
        if (begin == start(cell) && cell > first_cell && !std::isnan(static_cast<double>(*q))) {
          const float v = static_cast<float>(*q);
          widen_cell(cmin[k - 1], cmax[k - 1], v, v);
        }
      }
    };
    const T* base = static_cast<const T*>(data);
    if (row_major || rows == 1) {
      for (std::size_t r = 0; r < rows; ++r) add_row(base + r * cols, r);
      return 0;
    }
    // Column by column: a group of rows at a time made row by row first, so that every row's
    // samples are consecutive (a strided walk through the block costs ten times as much).
    // The rows of the group lie a cache line more than their length apart, so that they do not
    // fall into one cache set when the length is a power of two.
    constexpr std::size_t kGroup = 32;
    const std::size_t pitch = cols + 64 / sizeof(T);
    std::vector<T> group(kGroup * pitch);
    for (std::size_t r0 = 0; r0 < rows; r0 += kGroup) {
      const std::size_t n = std::min(kGroup, rows - r0);
      // The block seen as cols rows of `rows` elements: its columns r0 .. r0 + n become rows.
      kernels::reorder_2d_strided(base + r0, cols, rows, group.data(), pitch, 0, n,
                                  kernels::ElementLayout{sizeof(T), sizeof(T), false});
      for (std::size_t j = 0; j < n; ++j) add_row(group.data() + j * pitch, r0 + j);
    }
    return 0;
  });
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t r = 0; r < rows; ++r) {
    sums_[row + r].merge(sums[r], floating_);
    for (std::size_t k = 0; k < cell_count; ++k) {
      const float lo = cmin[r * cell_count + k], hi = cmax[r * cell_count + k];
      if (std::isnan(lo)) continue;
      const std::size_t at = (row + r) * cells_ + first_cell + k;
      widen_cell(cell_min_[at], cell_max_[at], lo, hi);
    }
  }
}

void TimeHistoryStatistics::add_array(const rt::Array& ts) {
  if (ts.cls() != cls_ || ts.rows() != rows_ || ts.cols() != cols_ || ts.numel() != rows_ * cols_) {
    rt::raise("Internal error: the statistics were made for another time history.");
  }
  add_block(0, rows_, 0, cols_, ts.data(), false);
}

bool TimeHistoryStatistics::complete() const {
  return std::all_of(sums_.begin(), sums_.end(),
                     [this](const TapSums& s) { return s.samples + s.nan == cols_; });
}

std::uint64_t TimeHistoryStatistics::added() const {
  std::uint64_t n = 0;
  for (const TapSums& s : sums_) n += s.samples + s.nan;
  return n;
}

std::vector<TapSummary> TimeHistoryStatistics::summaries(double m) const {
  std::vector<TapSummary> out(rows_);
  for (std::size_t r = 0; r < rows_; ++r) {
    const TapSums& s = sums_[r];
    TapSummary& t = out[r];
    t.samples = s.samples, t.nan = s.nan, t.at_limits = s.at_limits;
    if (s.samples == 0) continue;
    const std::uint64_t n = s.samples;
    t.min_column = s.min_column, t.max_column = s.max_column;
    if (!floating_) {
      t.mean = nearest_scaled_quotient(m, s.sum, n);
      t.std = nearest_scaled_std(m, s.sum, s.squares, n);
      t.rms = nearest_scaled_rms(m, s.squares, n);
      t.min = nearest_scaled_quotient(m, s.imin, 1);
      t.max = nearest_scaled_quotient(m, s.imax, 1);
    } else {
      const double count = static_cast<double>(n);
      // The sums divided by n as a value and its correction.
      const auto divided = [count](double high, double low, double& q, double& rest) {
        q = high / count;
        rest = (std::fma(-q, count, high) + low) / count;
      };
      double mean = 0, mean_rest = 0, square = 0, square_rest = 0;
      divided(s.sum_high, s.sum_low, mean, mean_rest);
      divided(s.squares_high, s.squares_low, square, square_rest);
      t.mean = std::fma(m, mean, m * mean_rest);
      // The mean square less the square of the mean, with the corrections of both.
      const double mean2 = mean * mean;
      const double mean2_rest = std::fma(mean, mean, -mean2) + 2 * mean * mean_rest;
      double variance = square, variance_rest = 0;
      compensated_add(variance, variance_rest, -mean2);
      variance += variance_rest + square_rest - mean2_rest;
      t.std = std::fabs(m) * std::sqrt(std::max(variance, 0.0));
      t.rms = std::fabs(m) * std::sqrt(square + square_rest);
      t.min = m * s.fmin;
      t.max = m * s.fmax;
    }
    if (m < 0) {
      // Scaled by a negative number, the smallest value is the largest one stored.
      std::swap(t.min, t.max);
      std::swap(t.min_column, t.max_column);
    }
  }
  return out;
}

std::size_t cells_for(std::size_t rows, std::size_t cols, std::size_t width, std::size_t budget) {
  std::size_t cells = std::min(cols, width);
  if (rows > 0) cells = std::min(cells, std::max<std::size_t>(1, budget / rows));
  return cells;
}

}  // namespace tapsift::statistics
