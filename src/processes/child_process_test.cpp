/*
 * Runs real child processes and checks what the parent learns of each: how it ended, what text or
 * error came back, and what it left in shared memory. A body runs in a fork, so its changes to
 * ordinary variables stay there; only its result, its progress reports and a SharedArena made
 * before the call reach the test. The tests of bounds pair a body that oversteps a bound with one
 * that stays inside it. Bodies that might hang arm an alarm first, so that a bound that does not
 * work shows as a wrong ending.
 */
#include "processes/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.hpp"

namespace {

using tapsift::platform::ChildBounds;
using tapsift::platform::ChildChannel;
using tapsift::platform::ChildOutcome;
using tapsift::platform::run_in_child;
using tapsift::platform::SharedArena;
using tapsift::platform::system_calls;
using End = ChildOutcome::End;
using std::chrono::milliseconds;
namespace rt = tapsift::rt;

// More than a pipe holds, with every byte value, so that the result crosses several reads.
std::string long_result() {
  std::string s;
  // 7 is odd, so the low byte of i * 7 takes all 256 values before it repeats.
  for (int i = 0; i < 300000; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}

// Volatile, so that the compiler must carry out each store and cannot drop the busy loops that
// write it.
volatile unsigned long spin = 0;

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Spends `ms` of CPU time.
void spin_ms(int ms) {
  // The clock counts the CPU time of the whole process since it began, not since this call. A
  // forked child starts at zero, so there the total includes whatever it spent before calling.
  timespec t{};
  do {
    spin = spin + 1;
    // In whole milliseconds: 1 s and 250000000 ns give 1250.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  } while (t.tv_sec * 1000 + t.tv_nsec / 1000000 < ms);
}

// A child that should have been stopped by a bound ends by SIGALRM instead of hanging the test.
void fail_after_a_while() { alarm(20); }

// Each row runs one body in a child of its own and states the ending, code and text expected. For
// the two bounds the code is the bound in milliseconds, so those rows expect 300.
TEST(ChildProcess, EndsAsTheFunctionEnds) {
  const struct {
    const char* what;
    ChildBounds bounds;
    // A plain function pointer takes only lambdas without captures, so no body can lean on the
    // test's local variables.
    std::string (*body)(ChildChannel&);
    End end;
    int code;
    // A std::string rather than a C string, because the first row's result has a zero byte in its
    // middle and must come back with all 3 bytes.
    std::string text;
  } cases[] = {
      {"returns",
       {},
       [](ChildChannel&) { return std::string("a\0b", 3); },
       End::kReturned,
       0,
       std::string("a\0b", 3)},
      {"returns much",
       {},
       [](ChildChannel&) { return long_result(); },
       End::kReturned,
       0,
       long_result()},
      {"returns nothing", {}, [](ChildChannel&) { return std::string(); }, End::kReturned, 0, ""},
      {"raises",
       {},
       [](ChildChannel&) -> std::string { throw std::runtime_error("no such data set"); },
       End::kRaised,
       0,
       "no such data set"},
      {"raises something else",
       {},
       [](ChildChannel&) -> std::string { throw 42; },
       End::kExited,
       1,
       ""},
      {"exits", {}, [](ChildChannel&) -> std::string { _exit(3); }, End::kExited, 3, ""},
      {"exits without a result",
       {},
       [](ChildChannel&) -> std::string { _exit(0); },
       End::kExited,
       0,
       ""},
      {"is killed",
       {},
       [](ChildChannel&) -> std::string {
         raise(SIGKILL);
         return "";
       },
       End::kSignaled,
       SIGKILL,
       ""},
      {"aborts",
       {},
       [](ChildChannel&) -> std::string { std::abort(); },
       End::kSignaled,
       SIGABRT,
       ""},
      {"loops on the CPU",
       {.cpu = milliseconds(300)},
       [](ChildChannel&) -> std::string {
         // A pending alarm is not inherited through fork, so it must be set inside the child.
         fail_after_a_while();
         for (unsigned long i = 0;; ++i) spin = i;
       },
       End::kCpuBound,
       300,
       ""},
      {"loops on the CPU while reporting progress",
       {.cpu = milliseconds(300), .idle = milliseconds(5000)},
       [](ChildChannel& channel) -> std::string {
         fail_after_a_while();
         for (unsigned long i = 0;; ++i) {
           // Reports reset only the idle bound, so the CPU bound must still end this child at 300
           // ms.
           if (i % 1000000 == 0) channel.report_progress();
           spin = i;
         }
       },
       End::kCpuBound,
       300,
       ""},
      {"hangs without CPU time",
       {.cpu = milliseconds(5000), .idle = milliseconds(300)},
       [](ChildChannel&) -> std::string {
         fail_after_a_while();
         // pause spends no CPU time and reads nothing, so only the idle bound can apply.
         for (;;) pause();
       },
       End::kIdleBound,
       300,
       ""},
      // Longer than the idle bound in all, but never without progress for long.
      {"computes without reading",
       {.cpu = milliseconds(5000), .idle = milliseconds(300)},
       [](ChildChannel&) -> std::string {
         // 1000 ms of work is over three times the idle bound of 300 ms; the child survives
         // because spending CPU time counts as progress.
         spin_ms(1000);
         return "computed";
       },
       End::kReturned,
       0,
       "computed"},
      {"sleeps while reporting progress",
       {.cpu = milliseconds(5000), .idle = milliseconds(1000)},
       [](ChildChannel& channel) -> std::string {
         // 30 sleeps of 50 ms make at least 1500 ms, past the idle bound of 1000 ms, while the gap
         // between two reports stays near 50 ms.
         for (int i = 0; i < 30; ++i) {
           sleep_ms(50);
           channel.report_progress();
         }
         return "slow but moving";
       },
       End::kReturned,
       0,
       "slow but moving"},
      {"sleeps while reading",
       {.cpu = milliseconds(5000), .idle = milliseconds(1000)},
       [](ChildChannel&) -> std::string {
         // /dev/zero never runs out, so each one-byte read succeeds and counts as progress without
         // a report through the channel.
         int fd = open("/dev/zero", O_RDONLY);
         char byte;
         for (int i = 0; i < 30; ++i) {
           sleep_ms(50);
           if (read(fd, &byte, 1) != 1) return "no read";
         }
         close(fd);
         return "slow but reading";
       },
       End::kReturned,
       0,
       "slow but reading"},
  };
  for (const auto& c : cases) {
    const ChildOutcome r = run_in_child(system_calls(), c.bounds, c.body);
    EXPECT_EQ(r.end, c.end) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    // Compared inside EXPECT_TRUE with only the size printed, so a mismatch in the long result
    // does not print 300000 bytes.
    EXPECT_TRUE(r.text == c.text) << c.what << ": " << r.text.size() << " bytes";
  }
}

// An exception comes back with its message whole, line ends and all; an rt::Error with its
// detail too.
TEST(ChildProcess, AnErrorCrossesThePipeWithItsMessageAndDetail) {
  const struct {
    std::string (*body)(ChildChannel&);
    std::string text, detail;
  } cases[] = {
      {[](ChildChannel&) -> std::string { throw rt::Error("Could not read t.hdf: no."); },
       "Could not read t.hdf: no.", ""},
      {[](ChildChannel&) -> std::string { throw rt::Error("a\nb"); }, "a\nb", ""},
      {[](ChildChannel&) -> std::string {
         // The explicit length 4 keeps the final zero byte, which would be lost if the detail
         // travelled as a C string.
         throw rt::Error("Could not open t.hdf", std::string("why\0", 4));
       },
       "Could not open t.hdf", std::string("why\0", 4)},
      {[](ChildChannel&) -> std::string { rt::raise_with_detail("", "only a detail"); }, "",
       "only a detail"},
      {[](ChildChannel&) -> std::string { throw std::runtime_error("other"); }, "other", ""},
  };
  for (const auto& c : cases) {
    const ChildOutcome r = run_in_child(system_calls(), {}, c.body);
    ASSERT_EQ(r.end, End::kRaised) << c.text;
    EXPECT_EQ(r.text, c.text);
    const rt::Error e = r.error();
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(e.detail(), c.detail) << c.text;
  }
}

TEST(ChildProcess, SharesTheArenaWithItsParent) {
  SharedArena arena(std::size_t{64} << 20);
  ASSERT_TRUE(arena.ok());
  const ChildOutcome r = run_in_child(system_calls(), {}, [&](ChildChannel&) {
    // Takes bytes 0 to 2. The next block starts at the following multiple of 64, so 6 bytes there
    // end at 70, which gives the text "64 70".
    arena.allocate(3);
    std::byte* p = arena.allocate(6);
    std::memcpy(p, "shared", 6);
    return std::to_string(p - arena.base()) + " " + std::to_string(arena.used());
  });
  ASSERT_EQ(r.end, End::kReturned) << r.text;
  EXPECT_EQ(r.text, "64 70");
  EXPECT_EQ(arena.used(), 0u);  // the child's allocations are its own to tell

  // A shared pointer keeps the mapping after the arena goes.
  std::shared_ptr<std::byte[]> kept;
  {
    // The copy refers to the same mapping. It is gone at the closing brace, leaving `kept` and
    // `arena` as the holders.
    SharedArena copy = arena;
    kept = copy.share(64);
  }
  { SharedArena gone = std::move(arena); }
  // By now both arena objects are destroyed, so only `kept` holds the mapping that the child wrote
  // to.
  EXPECT_EQ(std::memcmp(kept.get(), "shared", 6), 0);
}

// The CPU-time bound grows with the output the child writes into the arena.
// CPU time is earned per whole MB of output: nothing for the bytes short of one.
TEST(ChildProcess, CpuBoundGrowsPerWholeMegabyteOfOutput) {
  using std::chrono::milliseconds;
  ChildBounds bounds;
  bounds.cpu = milliseconds(2000);
  bounds.cpu_per_output_mb = milliseconds(125);
  constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
  // The rows sit on both sides of a megabyte boundary: 8 MB less one byte holds 7 whole MB, so
  // 2000 + 7 * 125 = 2875 ms, and one byte more gives 3000 ms.
  const struct {
    std::uint64_t output;
    milliseconds bound;
  } cases[] = {
      {0, milliseconds(2000)},
      {1023, milliseconds(2000)},
      {kMB - 1, milliseconds(2000)},
      {kMB, milliseconds(2125)},
      {8 * kMB - 1, milliseconds(2875)},
      {8 * kMB, milliseconds(3000)},
      {1024 * kMB, milliseconds(2000 + 128000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_bound_for(bounds, c.output), c.bound) << c.output << " bytes written";
  }
}

TEST(ChildProcess, OutputWrittenEarnsCpuTime) {
  SharedArena arena(std::size_t{64} << 20);
  ASSERT_TRUE(arena.ok());
  ChildBounds bounds;
  bounds.cpu = milliseconds(200);
  bounds.cpu_per_output_mb = milliseconds(100);
  bounds.output = &arena;
  // With nothing written the bound stays at 200 ms and the 1000 ms of work is cut off. With 32 MB
  // it grows to 200 + 32 * 100 = 3400 ms, which leaves room to finish.
  for (std::size_t mb : {0, 32}) {
    const ChildOutcome r = run_in_child(system_calls(), bounds, [&](ChildChannel&) {
      fail_after_a_while();
      // The pages must really be written: allocating alone takes no memory in the sparse mapping
      // and so earns no time.
      std::memset(arena.allocate(mb << 20), 1, mb << 20);
      spin_ms(1000);
      return std::string("done");
    });
    EXPECT_EQ(r.end, mb == 0 ? End::kCpuBound : End::kReturned) << mb << " MB";
    if (mb == 0) {
      EXPECT_EQ(r.code, 200);
    }
  }
}

TEST(ChildProcess, ArenaAllocatesAlignedUntilFull) {
  SharedArena arena(std::size_t{64} << 20);
  ASSERT_TRUE(arena.ok());
  ASSERT_EQ(arena.size(), std::size_t{64} << 20);
  std::byte* a = arena.allocate(1);
  std::byte* b = arena.allocate(100);
  EXPECT_EQ(a, arena.base());
  EXPECT_EQ(b, arena.base() + 64);
  EXPECT_TRUE(arena.holds(b, 100));
  // The two blocks end at 64 + 100 = 164, so a range of 101 bytes from `b` passes the used part by
  // one.
  EXPECT_FALSE(arena.holds(b, 101));
  EXPECT_FALSE(arena.holds(&arena, 1));
  EXPECT_EQ(arena.allocate(arena.size()), nullptr);
  // The refused request above must not have moved the end. From 164 the next aligned offset is
  // 192, so this block fills the arena exactly.
  EXPECT_NE(arena.allocate(arena.size() - 192), nullptr);
  EXPECT_EQ(arena.allocate(1), nullptr);
}

TEST(ChildProcess, HeapBeyondTheAllowanceIsRefused) {
#ifdef TAPSIFT_TEST_SANITIZED
  GTEST_SKIP() << "the address sanitizer's shadow memory leaves no room for a heap bound";
#else
  ChildBounds bounds;
  bounds.heap_allowance = std::uint64_t{64} << 20;
  const ChildOutcome r = run_in_child(system_calls(), bounds, [](ChildChannel&) {
    // 16 MB fits in the allowance of 64 MB and 512 MB does not, so the text must name the small
    // block alone.
    void* small = std::malloc(std::size_t{16} << 20);
    void* large = std::malloc(std::size_t{512} << 20);
    return std::string(small != nullptr ? "small " : "") + (large != nullptr ? "large" : "");
  });
  EXPECT_EQ(r.end, End::kReturned);
  EXPECT_EQ(r.text, "small ");
#endif
}

// A process that runs a child which never ends, and is then ended in `how`: the child must go
// with it. The test process adopts the orphaned child so that it can see how it ended.
TEST(ChildProcess, DiesWithItsParent) {
  // Without this the orphan would go to another process, and waitpid on it below would fail.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  enum How { kKilled, kHandlerExits };
  for (How how : {kKilled, kHandlerExits}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      close(fds[0]);
      // Set before run_in_child, so that SIGTERM ends the parent from a handler while it waits
      // there.
      signal(SIGTERM, [](int) { _exit(0); });
      run_in_child(system_calls(), {}, [&](ChildChannel&) -> std::string {
        fail_after_a_while();
        const pid_t self = getpid();
        if (write(fds[1], &self, sizeof self) != sizeof self) _exit(2);
        for (;;) pause();
      });
      _exit(3);
    }
    // With the test's own write end closed, the read below meets end of file instead of blocking
    // if both processes die before writing.
    close(fds[1]);
    pid_t child = 0;
    // Waiting for the pid also makes sure that the child is running before its parent is ended.
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    kill(parent, how == kKilled ? SIGKILL : SIGTERM);
    int status = 0;
    // The parent is reaped first: once it has ended, the child has passed to this process and can
    // be waited for.
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    EXPECT_EQ(WIFEXITED(status), how == kHandlerExits) << how;
    ASSERT_EQ(waitpid(child, &status, 0), child) << how;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << how;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The terminal's interrupt goes to the whole process group; the child leaves it to its parent.
TEST(ChildProcess, LeavesTheTerminalsSignalsToItsParent) {
  const ChildOutcome r = run_in_child(system_calls(), {}, [](ChildChannel&) {
    // The default action of each of these signals would end the child before it could return.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) raise(sig);
    return std::string("still here");
  });
  EXPECT_EQ(r.end, End::kReturned);
  EXPECT_EQ(r.text, "still here");
}

// The parent is told how much the child has read, as it reads (a load's progress).
TEST(ChildProcess, TellsTheParentWhatTheChildHasRead) {
  // The callback runs in the parent, so it fills this vector and not a forked copy.
  std::vector<std::uint64_t> told;
  const ChildOutcome r = run_in_child(
      system_calls(), {},
      [](ChildChannel&) -> std::string {
        const int fd = open("/dev/zero", O_RDONLY);
        std::vector<char> buffer(1 << 20);
        for (int i = 0; i < 4; ++i) {
          if (read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
            return "no read";
          }
          // Spreads the reads over time, so that the parent can see the count grow between them.
          sleep_ms(300);
        }
        close(fd);
        return "read";
      },
      [&told](std::uint64_t bytes) { told.push_back(bytes); });
  ASSERT_EQ(r.end, End::kReturned) << r.text;
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // The child reads 4 MB in all; asking for 3 lets the last read go unreported.
  EXPECT_GE(told.back(), std::uint64_t{3} << 20);
}

}  // namespace
