/*
 * Cuts a record's time history to chosen rows, in any order, and to every step-th column.
 * select_tap_list and select_every_row only work out a TapSelection; apply_selection then carries
 * it out on Time_Series, which must still have the size the selection was made from. A value
 * backed by a source is wrapped in SelectedElements, which translates each later read into reads
 * of the inner source, while a value in memory is copied at once.
 */
#include "hdfload/tap_selection.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

#include "hdfload/schema.hpp"
#include "hdfload/subset.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

using rt::Array;

// A piece of the inner value read at once holds at most this many bytes.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

// The rows `rows` (in that order) and the columns first, first + step, ... (cols of them) of the
// value whose elements come from `inner`.
class SelectedElements final : public rt::ElementSource {
 public:
  // Only the rows, first column and step are passed on. The number of columns kept is not stored
  // here, so read relies on its caller to stay inside the selection.
  SelectedElements(std::shared_ptr<const rt::ElementSource> inner, std::size_t element,
                   const TapSelection& selection)
      : SelectedElements(std::move(inner), element, selection.rows, selection.first_col,
                         selection.step) {}
  SelectedElements(std::shared_ptr<const rt::ElementSource> inner, std::size_t element,
                   std::vector<std::uint64_t> rows, std::uint64_t first, std::uint64_t step)
      : inner_(std::move(inner)),
        element_(element),
        rows_(std::move(rows)),
        first_(first),
        step_(step) {
    // Rows {0, 2, 5} are ascending but not in order; {3, 4, 5, 0, 1} are neither. No row or a
    // single row leaves both flags true.
    for (std::size_t i = 1; i < rows_.size(); ++i) {
      in_order_ = in_order_ && rows_[i] == rows_[i - 1] + 1;
      ascending_ = ascending_ && rows_[i] > rows_[i - 1];
    }
  }
  // Rows in increasing order read the inner rows in increasing order.
  bool streams_rows() const override { return ascending_ && inner_->streams_rows(); }

  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    // An empty request must leave before rows_[row] is looked up, as row may then be one past the
    // end.
    if (rows == 0 || cols == 0) return;
    // With first_ 2 and step_ 7, output column 1 is inner column 9.
    const std::uint64_t inner_col = first_ + col * step_;
    // Consecutive rows and columns form one block of the inner value too, so it is read straight
    // into dst without sorting or scratch memory.
    if (step_ == 1 && in_order_) {
      inner_->read(rows_[row], rows, inner_col, cols, dst, row_major);
      return;
    }
    // The rows in the file's order, in runs of consecutive rows.
    std::vector<std::uint64_t> order(rows);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // `order` holds output rows relative to `row`, sorted by the inner row each one shows. For
    // rows_ {3, 4, 5, 0, 1} read whole it becomes {3, 4, 0, 1, 2}, which splits into the runs 0-1
    // and 3-5 of inner rows.
    std::sort(order.begin(), order.end(),
              [&](std::uint64_t a, std::uint64_t b) { return rows_[row + a] < rows_[row + b]; });
    auto* out = static_cast<std::byte*>(dst);
    std::vector<std::byte> scratch;
    // A run of a source that streams its rows holds at most 8 MB of its rows, which stay
    // decoded while the run's columns are read piece by piece.
    const std::uint64_t longest =
        inner_->streams_rows()
            ? std::max<std::uint64_t>(1, kPieceBytes * 2 / (inner_->unit_cols() * element_))
            : order.size();
    for (std::size_t begin = 0; begin < order.size();) {
      std::size_t end = begin + 1;
      while (end < order.size() && end - begin < longest &&
             rows_[row + order[end]] == rows_[row + order[end - 1]] + 1)
        ++end;
      const std::uint64_t run = end - begin;
      // Columns of the output read at once: their span of inner columns within kPieceBytes.
      const std::uint64_t per_col = step_ * run * element_;
      // With step 7, a run of 2 rows and 2-byte elements, one output column costs 28 bytes, so up
      // to 149796 columns go in a piece. The outer max keeps the chunk at 1 when the quotient is
      // 0; otherwise the loop below would not advance.
      const std::uint64_t chunk = std::max<std::uint64_t>(
          1, std::min<std::uint64_t>(cols, kPieceBytes / std::max<std::uint64_t>(per_col, 1)));
      for (std::uint64_t c0 = 0; c0 < cols; c0 += chunk) {
        const std::uint64_t n = std::min(chunk, cols - c0);
        // The gap after the last kept column is not read: 6 columns at step 7 span 36 inner
        // columns, not 42.
        const std::uint64_t span = (n - 1) * step_ + 1;
        // One column at a time when even one column's span passes the piece.
        const bool single = per_col > kPieceBytes;
        const std::uint64_t read_cols = single ? 1 : span;
        scratch.resize(run * read_cols * element_);
        for (std::uint64_t k = 0; k < (single ? n : 1); ++k) {
          const std::uint64_t at_col = inner_col + (c0 + k) * step_;
          // The scratch is always filled row-major, whatever layout the caller wants, because
          // `from` below counts on it; row_major matters only for `to`.
          inner_->read(rows_[row + order[begin]], run, at_col, read_cols, scratch.data(), true);
          for (std::uint64_t j = 0; j < run; ++j) {
            // Leads from the sorted run back to the row the caller asked for. In a 5-by-40 block,
            // output row 3 and column 2 go to element 122 row-major, or 13 column-major.
            const std::uint64_t out_row = order[begin + j];
            for (std::uint64_t c = single ? k : 0; c < (single ? k + 1 : n); ++c) {
              const std::uint64_t from = single ? j : j * read_cols + c * step_;
              const std::uint64_t out_col = c0 + c;
              const std::uint64_t to =
                  row_major ? out_row * cols + out_col : out_col * rows + out_row;
              std::memcpy(out + to * element_, scratch.data() + from * element_, element_);
            }
          }
        }
      }
      begin = end;
    }
  }
  // A null from the inner source is passed on. Otherwise the same selection is laid over the
  // decoded copy, so callers go on using the same rows and columns.
  std::shared_ptr<const rt::ElementSource> decoded_copy(
      const std::function<int()>& open_file) const override {
    std::shared_ptr<const rt::ElementSource> inner = inner_->decoded_copy(open_file);
    if (inner == nullptr) return nullptr;
    return std::make_shared<SelectedElements>(std::move(inner), element_, rows_, first_, step_);
  }
  // Neighbouring output rows may lie far apart in the inner value unless the rows are consecutive,
  // so a unit of one row is reported then.
  std::uint64_t unit_rows() const override { return in_order_ ? inner_->unit_rows() : 1; }
  // An inner unit of 40 columns at step 7 gives 5; a step wider than the unit would give 0 and is
  // raised to 1.
  std::uint64_t unit_cols() const override {
    return std::max<std::uint64_t>(1, inner_->unit_cols() / step_);
  }
  void check_unchanged() const override { inner_->check_unchanged(); }

 private:
  // Shared ownership keeps the inner source alive after the record's own value has been replaced.
  std::shared_ptr<const rt::ElementSource> inner_;
  std::size_t element_;
  std::vector<std::uint64_t> rows_;
  std::uint64_t first_, step_;
  bool ascending_ = true;  // the rows increase
  // Each row is one more than the row before it; this implies ascending_.
  bool in_order_ = true;
};

const Array& two_dimensional_time_series(const rt::Record& pd) {
  const Array& ts = pd.get(schema::kTimeSeries);
  if (ts.dims().size() != 2) {
    rt::raise(std::string(schema::kTimeSeries) + " has " + std::to_string(ts.dims().size()) +
              " dimensions; a selection of taps and samples needs two.");
  }
  return ts;
}

// A span of 36 at step 7 keeps 35 / 7 + 1 = 6 columns. Zero is handled apart because span - 1
// would wrap. `step` must be at least 1, as it is the divisor.
std::uint64_t kept_columns(std::uint64_t span, std::uint64_t step) {
  return span == 0 ? 0 : (span - 1) / step + 1;
}

}  // namespace

TapSelection select_tap_list(rt::Record& pd, const std::vector<std::pair<double, double>>& ranges,
                             double si, double ei, std::uint64_t step) {
  const Array& ts = two_dimensional_time_series(pd);
  const Array stored = pd.get(schema::kTapPositionList);
  const std::vector<double> dsdims{static_cast<double>(ts.rows()), static_cast<double>(ts.cols())};
  TapSelection selection;
  selection.step = step;
  // Zero means not asked yet; the duplicate check below tests only for non-zero.
  std::vector<std::size_t> asked_by(ts.rows(), 0);  // 1 + the item that asked each row
  const Array si_value = Array::number(si), ei_value = Array::number(ei);
  for (std::size_t item = 0; item < ranges.size(); ++item) {
    // Each range as a subset of it alone selects it: the same positions and refusals.
    rt::Record scratch;
    // select_subset replaces the list it is given, so each range gets a fresh record with the full
    // list. On a shared one, the second range would search only the taps of the first.
    scratch.set(schema::kTapPositionList, stored);
    const Array st = Array::number(ranges[item].first), et = Array::number(ranges[item].second);
    const platform::HdfBlock block = select_subset(scratch, dsdims, &st, &et, &si_value, &ei_value);
    // The sample limits are the same for every range, so each pass stores the same first_col and
    // cols. With no ranges both stay 0 and the selection is empty.
    selection.first_col = static_cast<std::uint64_t>(block.start[1]);
    selection.cols = kept_columns(static_cast<std::uint64_t>(block.edges[1]), step);
    const auto first = static_cast<std::uint64_t>(block.start[0]);
    for (std::uint64_t r = first; r < first + static_cast<std::uint64_t>(block.edges[0]); ++r) {
      // The tap list may be longer than Time_Series has rows, and this must be known before
      // asked_by is indexed.
      if (r >= ts.rows()) {
        rt::raise("Tap_Position_List holds more taps than Time_Series has rows (" +
                  std::to_string(ts.rows()) + ").");
      }
      if (asked_by[r] != 0) {
        rt::raise("Tap " + rt::num2str(Array::number(stored.at(r))) + " (row " +
                  std::to_string(r + 1) + " of Tap_Position_List) is asked twice in the tap list.");
      }
      asked_by[r] = item + 1;
      selection.rows.push_back(r);
    }
  }
  const std::size_t es = rt::element_size(stored.cls());
  Array taps = Array::allocate(stored.cls(), {1, selection.rows.size()});
  for (std::size_t i = 0; i < selection.rows.size(); ++i) {
    std::memcpy(static_cast<std::byte*>(taps.mutable_data()) + i * es,
                static_cast<const std::byte*>(stored.data()) + selection.rows[i] * es, es);
  }
  // Set only once every range has been accepted, so a refusal leaves the caller's record
  // unchanged.
  pd.set(schema::kTapPositionList, std::move(taps));
  return selection;
}

// first_col keeps its default of 0, and Tap_Position_List needs no change since all rows stay in
// their order.
TapSelection select_every_row(const rt::Record& pd, std::uint64_t step) {
  const Array& ts = two_dimensional_time_series(pd);
  TapSelection selection;
  selection.rows.resize(ts.rows());
  std::iota(selection.rows.begin(), selection.rows.end(), std::uint64_t{0});
  selection.cols = kept_columns(ts.cols(), step);
  selection.step = step;
  return selection;
}

void apply_selection(rt::Record& pd, const TapSelection& selection) {
  const Array& ts = two_dimensional_time_series(pd);
  const std::size_t element = rt::element_size(ts.cls());
  // Both checks come before any change to the record. They matter most for a wrapped source, whose
  // reads do not test the selection again.
  for (std::uint64_t r : selection.rows) {
    if (r >= ts.rows()) rt::raise("Internal error: a selected row lies outside the time history.");
  }
  // Tests the last column kept: first_col 2, 6 columns and step 7 end at column 37. With cols at
  // 0, cols - 1 would wrap, hence the first condition.
  if (selection.cols > 0 &&
      selection.first_col + (selection.cols - 1) * selection.step >= ts.cols()) {
    rt::raise("Internal error: the selected samples lie outside the time history.");
  }
  const std::size_t rows = selection.rows.size(), cols = selection.cols;
  if (const auto& source = ts.shared_source()) {
    // The wrapper takes its own share of the source before the value that supplied it is replaced.
    pd.set(schema::kTimeSeries,
           Array::from_source(ts.cls(), rows, cols,
                              std::make_shared<SelectedElements>(source, element, selection)));
    return;
  }
  Array out = Array::allocate(ts.cls(), {rows, cols});
  const auto* from = static_cast<const std::byte*>(ts.data());
  auto* to = static_cast<std::byte*>(out.mutable_data());
  const std::size_t inner_rows = ts.rows();
  // Both values are column-major: with 7 inner rows, row 6 of column 9 is element 9 * 7 + 6 = 69.
  for (std::size_t c = 0; c < cols; ++c) {
    const std::size_t inner_col = selection.first_col + c * selection.step;
    for (std::size_t r = 0; r < rows; ++r) {
      std::memcpy(to + (c * rows + r) * element,
                  from + (inner_col * inner_rows + selection.rows[r]) * element, element);
    }
  }
  pd.set(schema::kTimeSeries, std::move(out));
}

}  // namespace tapsift
