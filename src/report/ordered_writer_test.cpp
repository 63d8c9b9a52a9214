#include "report/ordered_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_threads.hpp"

namespace tapsift {
namespace {

struct Case {
  const char* name;
  std::size_t pieces;
  std::size_t pieces_per_group;
  unsigned threads;
  std::size_t parts = 1;
  std::size_t fail_make_at = SIZE_MAX;   // make throws for this piece
  std::size_t fail_write_at = SIZE_MAX;  // write throws on this piece
  platform::ThreadStarter* starter = &platform::system_threads();
};

// Runs `c` with pieces whose text names them; checks the pipeline's promises on the way (each
// part of a group prepared once, all before the group's pieces, at most two groups live, at most
// one piece per thread made and not written) and returns what was written.
std::string run_case(const Case& c, std::string* error) {
  const std::size_t groups = (c.pieces + c.pieces_per_group - 1) / c.pieces_per_group;
  std::vector<std::atomic<int>> made(groups);
  std::vector<std::atomic<std::size_t>> parts_done(groups);
  std::atomic<std::size_t> written_total{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  };

  OrderedPieces job;
  job.pieces = c.pieces;
  job.pieces_per_group = c.pieces_per_group;
  job.prepare_parts = c.parts;
  job.threads = c.threads;
  job.starter = c.starter;
  job.prepare = [&](std::size_t g, std::size_t part) {
    if (part >= c.parts)
      fault("group " + std::to_string(g) + " given part " + std::to_string(part));
    if (g >= 2 && made[g - 2].load() != static_cast<int>(c.pieces_per_group)) {
      fault("group " + std::to_string(g) + " prepared while group " + std::to_string(g - 2) +
            " is live");
    }
    ++parts_done[g];
  };
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t g = p / c.pieces_per_group;
    if (parts_done[g].load() != c.parts)
      fault("piece " + std::to_string(p) + " made before its group");
    if (p >= written_total.load() + c.threads)
      fault("piece " + std::to_string(p) + " made too early");
    if (p == c.fail_make_at) throw std::runtime_error("make failed at " + std::to_string(p));
    out = "<" + std::to_string(p) + ">";
    ++made[g];
  };
  std::string written;
  std::size_t count = 0;
  job.write = [&](std::string_view text) {
    if (count == c.fail_write_at)
      throw std::runtime_error("write failed at " + std::to_string(count));
    written += text;
    ++count;
    ++written_total;
  };
  std::size_t reported = 0;
  job.written = [&](std::size_t n) {
    if (n != reported + 1) fault("written(" + std::to_string(n) + ") out of order");
    reported = n;
  };
  try {
    write_in_order(job);
  } catch (const std::runtime_error& e) {
    *error = e.what();
  }
  for (std::size_t g = 0; g < groups && error->empty(); ++g) {
    if (parts_done[g].load() != c.parts) ADD_FAILURE() << c.name << ": group " << g << " parts";
  }
  for (const auto& f : faults) ADD_FAILURE() << c.name << ": " << f;
  return written;
}

std::string expected_text(std::size_t first, std::size_t end) {
  std::string text;
  for (std::size_t p = first; p < end; ++p) text += "<" + std::to_string(p) + ">";
  return text;
}

TEST(OrderedWriter, WritesEveryPieceInOrder) {
  const Case cases[] = {
      {"no pieces", 0, 4, 4},         {"one piece", 1, 4, 4},
      {"one thread", 23, 3, 1},       {"one piece per group", 40, 1, 4},
      {"three groups", 9, 3, 3},      {"many groups, more threads than slots need", 200, 3, 8},
      {"last group short", 50, 7, 5}, {"one group", 6, 16, 8},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(run_case(c, &error), expected_text(0, c.pieces)) << c.name;
    EXPECT_EQ(error, "") << c.name;
  }
}

TEST(OrderedWriter, FirstFailurePassedOnAndNothingWrittenAfterIt) {
  const Case cases[] = {
      {"write fails in the middle", 60, 4, 4, 3, SIZE_MAX, 30},
      {"write fails on the first piece", 60, 4, 4, 3, SIZE_MAX, 0},
      {"write fails on the last piece", 60, 4, 4, 3, SIZE_MAX, 59},
      {"make fails in the middle", 60, 4, 4, 3, 31, SIZE_MAX},
      {"make fails on a group's first piece", 60, 4, 4, 3, 8, SIZE_MAX},
      {"make fails, one thread", 60, 4, 1, 1, 17, SIZE_MAX},
      {"write fails, one thread", 60, 4, 1, 1, SIZE_MAX, 17},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string written = run_case(c, &error);
    if (c.fail_write_at != SIZE_MAX) {
      EXPECT_EQ(written, expected_text(0, c.fail_write_at)) << c.name;
      EXPECT_EQ(error, "write failed at " + std::to_string(c.fail_write_at)) << c.name;
    } else {
      // Every piece before the one that could not be made is written.
      EXPECT_EQ(written, expected_text(0, c.fail_make_at)) << c.name;
      EXPECT_EQ(error, "make failed at " + std::to_string(c.fail_make_at)) << c.name;
    }
  }
}

// A thread that cannot be started is done without: the threads that did start (the calling one
// at the least) write every piece, the same bytes.
TEST(OrderedWriter, ThreadsThatCannotStartAreDoneWithout) {
  for (std::size_t fail_from : {1, 2, 4}) {
    testing::FailingThreads threads(fail_from);
    Case c{"threads that cannot start", 60, 4, 6, 3};
    c.starter = &threads;
    std::string error;
    EXPECT_EQ(run_case(c, &error), expected_text(0, c.pieces)) << "from start " << fail_from;
    EXPECT_EQ(error, "") << "from start " << fail_from;
    EXPECT_EQ(threads.starts(), fail_from) << "starts stop at the first that fails";
  }
}

// Ends the process with a failure when `done` is not set within `seconds`: a run that hangs
// fails at once instead of when the test's time bound ends.
class Watchdog {
 public:
  Watchdog(const char* what, int seconds)
      : thread_([this, what, seconds] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s: still running after %d s\n", what, seconds);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The first piece fails only once the other threads have made their pieces and wait for their
// turn, or for a group whose buffer piece 0 holds (groups of one piece: pieces 2 and 3 wait for
// group 0): no write comes after the failure, so only the failure itself can wake them.
TEST(OrderedWriter, AFailureWakesTheThreadsWaitingTheirTurn) {
  constexpr unsigned kThreads = 4;
  for (std::size_t per_group : {1, 8}) {
    const unsigned others = per_group == 1 ? 1 : kThreads - 1;
    Watchdog watchdog("a failure with threads waiting their turn", 20);
    std::atomic<unsigned> made{0};
    std::atomic<std::size_t> writes{0};
    OrderedPieces job;
    job.pieces = 64;
    job.pieces_per_group = per_group;
    job.threads = kThreads;
    job.prepare = [](std::size_t, std::size_t) {};
    job.make = [&](std::size_t p, std::string& out) {
      if (p == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (made.load() < others && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // they reach their wait
        throw std::runtime_error("make failed at 0");
      }
      out = "<" + std::to_string(p) + ">";
      ++made;
    };
    job.write = [&](std::string_view) { ++writes; };
    std::string error;
    try {
      write_in_order(job);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "make failed at 0") << per_group << " pieces a group";
    EXPECT_EQ(made.load(), others) << per_group << " pieces a group";
    EXPECT_EQ(writes.load(), 0u);
  }
}

// Of two pieces that cannot be made, the lower one's failure is passed on even when the higher
// one failed first, and the pieces before the lower one are written: the same answer whichever
// thread is quicker.
TEST(OrderedWriter, TheLowestPieceThatCannotBeMadeIsTheFailure) {
  Watchdog watchdog("two pieces that cannot be made", 20);
  std::atomic<bool> higher_failed{false};
  OrderedPieces job;
  job.pieces = 40;
  job.pieces_per_group = 40;
  job.threads = 8;
  job.prepare = [](std::size_t, std::size_t) {};
  job.make = [&](std::size_t p, std::string& out) {
    if (p == 6) {
      higher_failed = true;
      throw std::runtime_error("make failed at 6");
    }
    if (p == 2) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!higher_failed.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw std::runtime_error("make failed at 2");
    }
    out = "<" + std::to_string(p) + ">";
  };
  std::string written;
  job.write = [&](std::string_view text) { written += text; };
  std::string error;
  try {
    write_in_order(job);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_TRUE(higher_failed.load());
  EXPECT_EQ(error, "make failed at 2");
  EXPECT_EQ(written, expected_text(0, 2));
}

}  // namespace
}  // namespace tapsift

namespace tapsift {
namespace {

// The pieces cover every unit once, in order; the first grow towards the full size and the last
// shrink from it, in whole multiples of the alignment, with a full piece between the ramps; a
// total too small for that gets no ramps.
TEST(RampedPieces, CoverEveryUnitGrowingToTheFullSizeAndShrinkingAtTheEnd) {
  struct RampCase {
    std::size_t total, full, align;
    std::vector<std::size_t> begins;  // begin(0) .. begin(count())
  };
  const RampCase cases[] = {
      {60, 17, 1, {0, 2, 6, 14, 31, 46, 54, 58, 60}},
      {0, 17, 1, {0}},
      {5, 17, 1, {0, 5}},
      {17, 17, 1, {0, 17}},
      {21, 17, 1, {0, 2, 19, 21}},
      {3, 3, 1, {0, 3}},
      {1, 1, 1, {0, 1}},
      {10000, 4096, 64, {0, 512, 1536, 5632, 8464, 9488, 10000}},
      {10000, 4096, 3000, {0, 3000, 6000, 9000, 10000}},  // whole multiples of 3000
      {100, 4096, 64, {0, 100}},
  };
  for (const RampCase& c : cases) {
    const RampedPieces pieces(c.total, c.full, c.align);
    const std::string what =
        std::to_string(c.total) + " by " + std::to_string(c.full) + "/" + std::to_string(c.align);
    for (std::size_t p = 0; p < c.begins.size(); ++p) {
      EXPECT_EQ(pieces.begin(p), c.begins[p]) << what << ", piece " << p;
    }
    EXPECT_EQ(pieces.count() + 1, c.begins.size()) << what;
    std::size_t covered = 0;
    for (std::size_t p = 0; p < pieces.count(); ++p) {
      EXPECT_EQ(pieces.begin(p), covered) << what;
      EXPECT_GT(pieces.size(p), 0u) << what;
      EXPECT_LE(pieces.size(p), std::max(c.full, c.align)) << what;
      covered += pieces.size(p);
    }
    EXPECT_EQ(covered, c.total) << what;
  }
}

}  // namespace
}  // namespace tapsift
