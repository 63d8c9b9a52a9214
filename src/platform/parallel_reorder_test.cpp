/*
 * Checks the threaded reorder on 2-byte elements by comparing each one with its source. Random
 * input makes a skipped or misplaced column very likely to show.
 */
#include "platform/parallel_reorder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace tapsift::platform {
namespace {

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(gen());
  return v;
}

TEST(ParallelReorder, CoversEveryColumn) {
  const kernels::ElementLayout layout = kernels::library_layout(rt::ClassId::kInt16);
  // 1001 is not divisible by 2, 3 or 4, so the ranges are uneven whenever more than one thread
  // runs.
  const std::size_t n = 37, m = 1001;
  const std::vector<std::byte> src = random_bytes(n * m * 2, 3);
  std::vector<std::byte> dst(n * m * 2);
  {
    ParallelReorder reorder;
    reorder.start(src.data(), n, m, dst.data(), n, layout);
  }  // joined by the destructor
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      // Element (k, j) moves from index k * m + j, rows contiguous, to k + j * n, columns
      // contiguous: (1, 2) goes from 1003 to 75.
      ASSERT_EQ(std::memcmp(dst.data() + (k + j * n) * 2, src.data() + (k * m + j) * 2, 2), 0)
          << "element (" << k << ", " << j << ")";
    }
  }
}

}  // namespace
}  // namespace tapsift::platform
