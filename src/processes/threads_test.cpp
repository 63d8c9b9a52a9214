/*
 * Checks the count rule on made-up limits, then the count and the thread starter on the running
 * process.
 */
#include "processes/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using tapsift::platform::thread_count_for;

TEST(Threads, CountRule) {
  struct Case {
    const char* what;
    unsigned affinity;
    std::optional<double> quota;
    std::size_t useful;
    unsigned cap;
    // The expected result: affinity 16, quota 0.01, useful 100 and cap 64 give min(16, 1, 100, 64)
    // = 1.
    unsigned threads;
  } cases[] = {
      {"all the CPUs when the work can use them", 16, std::nullopt, 100, 64, 16},
      {"the affinity mask, not the machine (taskset -c 0,1)", 2, std::nullopt, 100, 64, 2},
      {"a quota of 1.5 CPUs rounds up to 2", 16, 1.5, 100, 64, 2},
      {"a quota of exactly 4 CPUs", 16, 4.0, 100, 64, 4},
      {"a quota above the mask changes nothing", 4, 8.0, 100, 64, 4},
      {"a tiny quota still gives one thread", 16, 0.01, 100, 64, 1},
      {"never more than the work needs", 16, std::nullopt, 3, 64, 3},
      {"work of nothing still gets one", 16, std::nullopt, 0, 64, 1},
      {"the caller's cap", 16, std::nullopt, 100, 8, 8},
      {"no CPU reported counts as one", 0, std::nullopt, 100, 64, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_count_for(c.affinity, c.quota, c.useful, c.cap), c.threads) << c.what;
  }
}

TEST(Threads, CountFollowsThisProcess) {
  const unsigned n = tapsift::platform::thread_count(1000);
  // The CPUs and quota differ between machines, so only the lower bound is certain here.
  EXPECT_GE(n, 1u);
  // One useful thread brings the count to 1 whatever the machine.
  EXPECT_EQ(tapsift::platform::thread_count(1), 1u);
}

TEST(Threads, SystemStarterRunsTheBody) {
  std::atomic<int> ran{0};
  std::thread t;
  // ASSERT ends the test on a failed start, since join on a thread that never started would throw.
  ASSERT_EQ(tapsift::platform::system_threads().start(t, [&ran] { ran = 1; }), 0);
  // Joining first makes sure the body has finished before ran is read.
  t.join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
