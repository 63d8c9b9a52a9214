#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// A selection of the time history that one block cannot give: rows in the order asked and every
// step-th sample.
struct TapSelection {
  std::vector<std::uint64_t> rows;  // 0-based rows of the loaded Time_Series, in the order asked
  std::uint64_t first_col = 0;      // 0-based column of the first sample kept
  std::uint64_t cols = 0;           // samples kept
  std::uint64_t step = 1;           // columns first_col, first_col + step, ...
};

// The selection of a tap list from a record whose Time_Series (taps by samples) and
// Tap_Position_List are the file's whole: each range (first and last tap number, -1 asking for
// the smallest or largest as a subset's answers do) selects the rows a subset of that range
// selects, with the same refusals (a tap the list does not hold names it), the samples si..ei
// (-1 the first or last) as a subset checks them, every `step`-th of them. A row asked twice is
// refused, naming its tap. Replaces Tap_Position_List by the 1-by-n row of the taps in the order
// asked; Time_Series is left as it is (apply_selection cuts it).
TapSelection select_tap_list(rt::Record& pd, const std::vector<std::pair<double, double>>& ranges,
                             double si, double ei, std::uint64_t step);

// The selection of every `step`-th sample of all the rows of the record's Time_Series.
TapSelection select_every_row(const rt::Record& pd, std::uint64_t step);

// Replaces the record's Time_Series by the rows and columns of `selection`: for a value whose
// elements come from a source, the same kind of value, reading the rows of each block in the
// file's order and the columns it keeps in pieces of a few MB; for a value in memory, a copy.
void apply_selection(rt::Record& pd, const TapSelection& selection);

}  // namespace tapsift
