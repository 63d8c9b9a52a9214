/*
 * Reorders a block of random 2-byte elements while thread starts are made to fail, and compares
 * each element of the result with its source.
 */
#include "processes/parallel_reorder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "support/failing_threads.hpp"

namespace tapsift::platform {
namespace {

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(gen());
  return v;
}

// Whatever threads start (all, some, none), every column is reordered.
TEST(ParallelReorder, CoversEveryColumnWhateverThreadsStart) {
  const kernels::ElementLayout layout = kernels::library_layout(rt::ClassId::kInt16);
  // 1001 does not divide evenly: 4 threads would take 251, 251, 251 and 248 columns, so a wrong
  // last range shows.
  const std::size_t n = 37, m = 1001;
  const std::vector<std::byte> src = random_bytes(n * m * 2, 3);
  // At most 4 threads are started, so a failure from 1000 on is never reached; the low values can
  // push ranges onto the caller.
  for (std::size_t fail_from : {1000, 1, 2}) {
    testing::FailingThreads threads(fail_from);
    std::vector<std::byte> dst(n * m * 2);
    {
      ParallelReorder reorder(threads);
      reorder.start(src.data(), n, m, dst.data(), n, layout);
    }  // joined by the destructor
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        // The source is stored by rows and the result by columns: element (1, 2) is number 1 *
        // 1001 + 2 = 1003 in src and 1 + 2 * 37 = 75 in dst.
        ASSERT_EQ(std::memcmp(dst.data() + (k + j * n) * 2, src.data() + (k * m + j) * 2, 2), 0)
            << "threads failing from start " << fail_from << ": element (" << k << ", " << j << ")";
      }
    }
  }
}

}  // namespace
}  // namespace tapsift::platform
