/*
 * Checks the blocks callers ask for against a data set's dimensions, and gives gateways a default
 * way to read part of a two-dimensional block: a readdata call on the narrowed block, then a
 * reordering of the elements.
 */
#include "hdf4/hdf_gateway.hpp"

#include <cmath>
#include <cstring>

#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

// "[0 1 2]": whole numbers without a fraction.
std::string numbers_text(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    double x = v[i];
    // The bound keeps the cast to long long in range; other values take to_string's six decimals,
    // so 2.5 prints as 2.500000.
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
      s += std::to_string(static_cast<long long>(x));
    } else {
      s += std::to_string(x);
    }
  }
  return s + "]";
}

}  // namespace

void check_block(const HdfDataSetInfo& info, const HdfBlock& block) {
  const std::string fail = "Could not read data set " + info.name + ": ";
  const std::size_t rank = info.dims.size();
  const std::vector<double>& start = block.start;
  const std::vector<double>& edges = block.edges;
  const std::vector<double> dims(info.dims.begin(), info.dims.end());
  // Must come before the loop, which indexes both vectors up to the rank.
  if (start.size() != rank || edges.size() != rank) {
    rt::raise(fail + "the start " + numbers_text(start) + " and edges " + numbers_text(edges) +
              " must each have one number per dimension " + numbers_text(dims) + ".");
  }
  for (std::size_t d = 0; d < rank; ++d) {
    bool whole = std::isfinite(start[d]) && std::isfinite(edges[d]) &&
                 start[d] == std::floor(start[d]) && edges[d] == std::floor(edges[d]);
    // An end equal to the dimension fits: with 10 rows, start 8 and edge 2 pass, edge 3 does not.
    if (!whole || start[d] < 0 || edges[d] < 0 || start[d] + edges[d] > dims[d]) {
      rt::raise(fail + "the block " + numbers_text(start) + " + " + numbers_text(edges) +
                " lies outside its dimensions " + numbers_text(dims) + ".");
    }
  }
}

rt::ClassId HdfGateway::read_part(HdfId sds_id, const HdfBlock& block, std::uint64_t row,
                                  std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                                  void* dst) {
  HdfBlock part = block;
  // Row and column count from the block's own start: a block starting at 10 with row 4 reads from
  // 14.
  part.start[0] += static_cast<double>(row);
  part.edges[0] = static_cast<double>(rows);
  part.start[1] += static_cast<double>(col);
  part.edges[1] = static_cast<double>(cols);
  const rt::Array value = readdata(sds_id, part);
  const std::size_t size = rt::element_size(value.cls());
  const auto* src = static_cast<const std::byte*>(value.data());
  auto* out = static_cast<std::byte*>(dst);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      // The value is column-major and dst row-major: with 2 rows and 3 columns, element (0, 1)
      // moves from place 2 to place 1.
      std::memcpy(out + (r * cols + c) * size, src + (c * rows + r) * size, size);
    }
  }
  return value.cls();
}

}  // namespace tapsift::platform
