#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

#include "processes/threads.hpp"

namespace tapsift::testing {

// Starts system threads until the n-th start (counted from 1, over all threads): that start and
// every later one fail with `error`, as when the system has no threads left to give.
class FailingThreads final : public platform::ThreadStarter {
 public:
  explicit FailingThreads(std::size_t fail_from, int error = EAGAIN)
      : fail_from_(fail_from), error_(error) {}

  int start(std::thread& out, std::function<void()> body) override {
    if (++starts_ >= fail_from_) return error_;
    return platform::system_threads().start(out, std::move(body));
  }

  // Starts asked for, those that failed among them.
  std::size_t starts() const { return starts_.load(); }

 private:
  const std::size_t fail_from_;
  const int error_;
  std::atomic<std::size_t> starts_{0};
};

}  // namespace tapsift::testing
