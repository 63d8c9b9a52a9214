/*
 * Works out how many threads a piece of work gets, and starts them. thread_count takes the
 * process's CPU limits once and passes them to thread_count_for, which is arithmetic alone and so
 * can be tried with made-up limits. The starter turns a failed start into an error number.
 */
#include "processes/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "processes/control_group.hpp"

namespace tapsift::platform {

namespace {

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // hardware_concurrency may give 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

class SystemThreads final : public ThreadStarter {
 public:
  int start(std::thread& out, std::function<void()> body) override {
    try {
      out = std::thread(std::move(body));
      return 0;
    } catch (const std::system_error& e) {
      // A code of 0 would read as a successful start, so EAGAIN replaces it.
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
};

}  // namespace

unsigned thread_count_for(unsigned affinity_cpus, std::optional<double> quota_cpus,
                          std::size_t useful, unsigned cap) {
  std::size_t n = std::max(1u, affinity_cpus);
  if (quota_cpus && *quota_cpus > 0) {
    // With 16 CPUs and a quota of 1.5, ceil gives 2 and n drops to 2.
    n = std::min<std::size_t>(n, static_cast<std::size_t>(std::ceil(*quota_cpus)));
  }
  n = std::min(n, std::max<std::size_t>(useful, 1));
  n = std::min<std::size_t>(n, std::max(cap, 1u));
  return static_cast<unsigned>(std::max<std::size_t>(n, 1));
}

unsigned thread_count(std::size_t useful, unsigned cap) {
  // The first call fixes both limits; later changes to the mask or quota go unseen.
  static const unsigned cpus = affinity_cpus();
  static const std::optional<double> quota = control_group_cpu_quota(system_calls());
  return thread_count_for(cpus, quota, useful, cap);
}

ThreadStarter& system_threads() {
  static SystemThreads threads;
  return threads;
}

}  // namespace tapsift::platform
