#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "kernels/block_reorder.hpp"
#include "processes/threads.hpp"

namespace tapsift::platform {

// kernels::reorder_2d of a whole n-by-m block on a few threads, each taking a range of the columns,
// while the caller goes on (reading the next block). join() waits for them; it is called before the
// block's buffer is reused and by the destructor, so no thread outlives the object. Threads are
// as many as platform::thread_count gives (at most 4), started through `threads`; the range of
// one that cannot be started is reordered by the caller before start() returns.
class ParallelReorder {
 public:
  explicit ParallelReorder(ThreadStarter& threads = system_threads()) : threads_(threads) {}
  ~ParallelReorder() { join(); }
  ParallelReorder(const ParallelReorder&) = delete;
  ParallelReorder& operator=(const ParallelReorder&) = delete;

  void start(const void* src, std::size_t n, std::size_t m, void* dst, std::size_t ld,
             kernels::ElementLayout layout);
  void join();

 private:
  ThreadStarter& threads_;
  std::vector<std::thread> pool_;
};

}  // namespace tapsift::platform
