#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/block_reorder.hpp"
#include "platform/threads.hpp"

namespace tapsift::platform {

// Where the elements of a two-dimensional data set lie in its file when they lie there as they
// are (uncompressed, in the file itself): in rectangular storage units of unit_rows by unit_cols
// elements, each stored row-major in one run of bytes. Units are the data set's chunks, or one
// unit that is the whole data set. A unit at the far edge of the data set is stored whole, like
// every other.
struct DirectLayout {
  std::uint64_t rows = 0, cols = 0;  // of the data set
  std::uint64_t unit_rows = 0, unit_cols = 0;
  // File offset of each unit, the grid of units row by row (grid_rows() by grid_cols()).
  std::vector<std::uint64_t> unit_offsets;
  kernels::ElementLayout elements;

  std::uint64_t grid_rows() const { return (rows + unit_rows - 1) / unit_rows; }
  std::uint64_t grid_cols() const { return (cols + unit_cols - 1) / unit_cols; }
  std::uint64_t unit_bytes() const { return unit_rows * unit_cols * elements.file_size; }
};

// A direct read put off to be made later, by another process if need be: the block `start` +
// `edges` of a data set stored as `layout` in the file of device `device` and inode `inode`,
// into the elements `dst` (left unwritten until then). A failed read raises `fail` followed by
// the reason.
struct DeferredRead {
  std::uint64_t device = 0, inode = 0;
  DirectLayout layout;
  std::uint64_t start[2] = {0, 0}, edges[2] = {0, 0};
  std::string fail;
  const void* dst = nullptr;
};

// Whether `layout` is consistent (one offset per unit, no size 0, no product that overflows) and
// every unit lies inside a file of `file_bytes` bytes.
bool layout_fits(const DirectLayout& layout, std::uint64_t file_bytes);

// Reads the block of rows start[0] .. start[0] + edges[0] - 1 and columns start[1] ..
// start[1] + edges[1] - 1 (inside the data set, no edge 0) of a data set stored as `layout`
// (checked with layout_fits) from the open file `fd` into `dst`, in column order (the block's
// first dimension fastest), converting the elements as layout.elements says. The block is read
// in pieces of a few MB with pread on a few threads, each piece reordered straight into `dst`;
// every thread is joined before the call returns or raises. The threads are as many as
// platform::thread_count gives, started through `starter`; when fewer start, those that did
// read every piece (the calling thread when none did). A failed or short read raises an Error
// whose message is `fail` followed by the reason.
void read_direct(int fd, const DirectLayout& layout, const std::uint64_t start[2],
                 const std::uint64_t edges[2], void* dst, const std::string& fail,
                 ThreadStarter& starter = system_threads());

}  // namespace tapsift::platform
