/*
 * Splits the m columns of a block into contiguous ranges, one per thread, and runs the kernel on
 * each; src and dst must stay valid until join() returns.
 */
#include "processes/parallel_reorder.hpp"

#include <algorithm>

namespace tapsift::platform {

void ParallelReorder::start(const void* src, std::size_t n, std::size_t m, void* dst,
                            std::size_t ld, kernels::ElementLayout layout) {
  const unsigned threads = thread_count(m, 4);
  // Rounded up so that the ranges cover m: on 4 threads, 10 columns give 3, 3, 3 and 1, while 5
  // give 2, 2, 1 and an empty range, skipped below.
  const std::size_t per = (m + threads - 1) / threads;
  // Room is made first: a push_back that threw would destroy a running std::thread, which ends the
  // program.
  pool_.reserve(pool_.size() + threads);
  for (unsigned t = 0; t < threads; ++t) {
    const std::size_t j0 = std::min(m, t * per), j1 = std::min(m, j0 + per);
    if (j0 == j1) continue;
    auto part = [=] { kernels::reorder_2d(src, n, m, dst, ld, j0, j1, layout); };
    std::thread thread;
    if (threads_.start(thread, part) != 0) {
      part();  // no thread for this range: the caller reorders it
      continue;
    }
    pool_.push_back(std::move(thread));
  }
}

void ParallelReorder::join() {
  for (auto& t : pool_) t.join();
  pool_.clear();
}

}  // namespace tapsift::platform
