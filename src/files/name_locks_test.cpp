#include "files/name_locks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

using testing::FaultySystemCalls;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Kind = FaultySystemCalls::Kind;

// A name held by another holder (another open file: another run) is refused; the locks the
// refused call took are given back, so a third holder gets them; every lock file goes with the
// last release.
TEST(NameLocks, ANameHeldElsewhereIsRefusedAndNothingIsKept) {
  TempDir dir;
  const std::string a = dir.file("run42.hed"), b = dir.file("run42.asc");
  NameLocks first(system_calls());
  EXPECT_EQ(first.lock({b}), std::nullopt);
  EXPECT_EQ(dir.names(), std::set<std::string>{"run42.asc.tapsift-lock"});
  {
    NameLocks second(system_calls());
    EXPECT_EQ(second.lock({a, b}), b);
    EXPECT_EQ(dir.names(), std::set<std::string>{"run42.asc.tapsift-lock"})
        << "the refused call kept the lock of " << a;
    NameLocks third(system_calls());
    EXPECT_EQ(third.lock({a}), std::nullopt);
  }
  first.release();
  EXPECT_EQ(dir.names(), std::set<std::string>{});
  NameLocks again(system_calls());
  EXPECT_EQ(again.lock({a, b}), std::nullopt);
}

// Two names of one run whose lock files are one (long names, cut to fit a directory entry) are
// both guarded by the one lock: the run does not refuse itself; another run is refused.
TEST(NameLocks, NamesThatShareALockFileAreLockedOnce) {
  TempDir dir;
  const std::string stem = dir.file(std::string(250, 'x'));
  const std::string hed = stem + ".hed", bin = stem + ".bin";
  ASSERT_EQ(lock_file_of(hed), lock_file_of(bin));
  NameLocks run(system_calls());
  EXPECT_EQ(run.lock({hed, bin}), std::nullopt);
  NameLocks other(system_calls());
  EXPECT_EQ(other.lock({bin}), bin);
  run.release();
  EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// A lock file left by a run killed outright (unlocked) is taken over and removed on release; a
// link at the lock file's name is never followed (its target stays, the name unlocked).
TEST(NameLocks, ALeftLockFileIsTakenOverAndALinkIsNotFollowed) {
  TempDir dir;
  write_file(dir.file("out.tapsift-lock"), "");
  write_file(dir.file("target"), "kept");
  std::filesystem::create_symlink("target", dir.file("link.tapsift-lock"));
  {
    NameLocks locks(system_calls());
    EXPECT_EQ(locks.lock({dir.file("out"), dir.file("link")}), std::nullopt);
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"target", "link.tapsift-lock"}));
  EXPECT_EQ(read_file(dir.file("target")), "kept");
}

// Where no lock can be had (a file system without locks, a directory that may not be written)
// the name stays unlocked and no lock file is left; where the lock file was replaced between
// its open and its lock, the lock is taken again on the file now under the name.
TEST(NameLocks, WithoutLocksTheNameStaysUnlocked) {
  const struct {
    const char* what;
    Kind kind;
    int at_call;
    int result;
    int opens;  // the opens of the lock file made
  } cases[] = {
      {"no locks", Kind::kLock, 1, -ENOLCK, 1},
      {"no lock file", Kind::kOpen, 1, -EACCES, 1},
      // The fstat after the open is the first status call, the check by name the second.
      {"replaced meanwhile", Kind::kStat, 2, -ENOENT, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultySystemCalls sys(c.kind, c.at_call, c.result, true);
    {
      NameLocks locks(sys);
      EXPECT_EQ(locks.lock({dir.file("out")}), std::nullopt) << c.what;
      EXPECT_EQ(sys.calls(Kind::kOpen), c.opens) << c.what;
      if (c.opens == 2) {
        const int other = ::open(dir.file("out.tapsift-lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0) << c.what;
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << c.what << ": not locked";
        ::close(other);
      }
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{}) << c.what;
  }
}

}  // namespace
}  // namespace tapsift::platform
