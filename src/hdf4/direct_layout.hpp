#pragma once

#include <cstdint>
#include <vector>

#include "kernels/block_reorder.hpp"
#include "runtime/array.hpp"

namespace tapsift::platform {

// Where the elements of a two-dimensional data set lie in its file: in rectangular storage units
// of unit_rows by unit_cols elements, each stored row-major in one run of bytes, as they are
// (uncompressed, in the file itself) or deflated (each unit one zlib stream that decodes to
// exactly the unit's bytes). Units are the data set's chunks, or one unit that is the whole data
// set (deflated: one stream, decoded in order when it is large). A unit at the far edge of the
// data set is stored whole, like every other.
struct DirectLayout {
  rt::ClassId cls = rt::ClassId::kDouble;  // the class of the data set's array value
  std::uint64_t rows = 0, cols = 0;        // of the data set
  std::uint64_t unit_rows = 0, unit_cols = 0;
  // Whether the units are the data set's chunks (a message names the chunk), not one block.
  bool chunked = false;
  // File offset of each unit, the grid of units row by row (grid_rows() by grid_cols()).
  std::vector<std::uint64_t> unit_offsets;
  kernels::ElementLayout elements;
  // Deflated: unit k is the stream of unit_lengths[k] bytes at unit_offsets[k]; a unit of length
  // 0 was never written and holds `fill` in every element (one file element in the low bytes,
  // in memory order).
  bool deflated = false;
  std::vector<std::uint64_t> unit_lengths;
  std::uint64_t fill = 0;

  std::uint64_t grid_rows() const { return (rows + unit_rows - 1) / unit_rows; }
  std::uint64_t grid_cols() const { return (cols + unit_cols - 1) / unit_cols; }
  std::uint64_t unit_bytes() const { return unit_rows * unit_cols * elements.file_size; }
};

}  // namespace tapsift::platform
