#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

namespace tapsift::platform {

// The one rule for how many threads a piece of work gets: as many as the CPUs the process may run
// on (`affinity_cpus`, its affinity mask), no more than its control group's CPU quota allows
// (`quota_cpus`, rounded up; none when nullopt), no more than the work can use (`useful`, at least
// 1 counted) and no more than `cap`. Always at least 1.
unsigned thread_count_for(unsigned affinity_cpus, std::optional<double> quota_cpus,
                          std::size_t useful, unsigned cap);

// thread_count_for with this process's affinity mask and control-group quota (read once).
unsigned thread_count(std::size_t useful, unsigned cap = 64);

// Starts threads. A thread that cannot be started is an error returned to the caller, never an
// abort: the caller fails cleanly or goes on with the threads it has.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Starts `body` on a new thread held in `out`. Returns 0, or the error (EAGAIN, ENOMEM, ...)
  // when no thread could be started; `out` is then left without a thread and `body` never runs.
  virtual int start(std::thread& out, std::function<void()> body) = 0;
};

// The system's threads (std::thread); lives as long as the process.
ThreadStarter& system_threads();

}  // namespace tapsift::platform
