/*
 * Splits the columns of a matrix reorder into contiguous ranges, one thread each, and waits for
 * them in join(). The threads work on the caller's buffers, which must stay valid until then.
 */
#include "platform/parallel_reorder.hpp"

#include <algorithm>

namespace tapsift::platform {

void ParallelReorder::start(const void* src, std::size_t n, std::size_t m, void* dst,
                            std::size_t ld, kernels::ElementLayout layout) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // Rounded up, so the last range may be shorter: 1001 columns on 4 threads give 251, 251, 251 and
  // 248.
  const std::size_t per = (m + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    const std::size_t j0 = std::min(m, t * per), j1 = std::min(m, j0 + per);
    if (j0 == j1) continue;
    pool_.emplace_back([=] { kernels::reorder_2d(src, n, m, dst, ld, j0, j1, layout); });
  }
}

void ParallelReorder::join() {
  for (auto& t : pool_) t.join();
  pool_.clear();
}

}  // namespace tapsift::platform
