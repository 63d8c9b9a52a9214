#pragma once

// Pure kernels: element reorders and conversions between a file's row-major blocks and the
// column order of array values. No system call, no thread; hdf4/, processes/ and report/ run them.

#include <cstddef>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::kernels {

// How the elements of a data set's file data become the elements of its array value: bytes per
// element on each side (a char value widens each byte to a 16-bit code unit; every other class
// keeps the width) and whether each element's bytes are reversed on the way (data as the file
// stores it, big-endian, rather than as the HDF library hands it over).
struct ElementLayout {
  std::size_t file_size = 1;
  std::size_t array_size = 1;
  bool swap_bytes = false;
};

// The layout of the elements of class `cls` as the HDF library hands them over.
ElementLayout library_layout(rt::ClassId cls);

// Copies part of a row-major block into column order: element (k, j) of the n-by-m block `src`
// (row k starts at element k * m) goes to dst[k + j * ld], for the columns j in
// [j_begin, j_end). So the block's rows become consecutive elements of each column of the
// result. `src` holds file elements, `dst` array elements, as `layout` says.
void reorder_2d(const void* src, std::size_t n, std::size_t m, void* dst, std::size_t ld,
                std::size_t j_begin, std::size_t j_end, ElementLayout layout);

// reorder_2d of the columns [j_begin, j_end) of a block whose row k starts at element
// k * src_ld of `src`: part of a wider row-major block, or the rows of a column-order array seen
// as the rows of a row-major one.
void reorder_2d_strided(const void* src, std::size_t n, std::size_t src_ld, void* dst,
                        std::size_t ld, std::size_t j_begin, std::size_t j_end,
                        ElementLayout layout);

// `src` holds a row-major block of extents `ext` (rank 1 or more); element (i0, .., ir-1) goes
// to dst[sum of i_d * stride[d]] (strides in array elements).
void reorder_nd(const void* src, const std::vector<std::size_t>& ext,
                const std::vector<std::size_t>& stride, void* dst, ElementLayout layout);

// Converts `n` consecutive file elements to array elements, in the same order.
void convert_run(const void* src, std::size_t n, void* dst, ElementLayout layout);

}  // namespace tapsift::kernels
