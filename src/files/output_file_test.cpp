#include "files/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "files/input_file.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Temporary = OutputFile::Temporary;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Writes `bytes` to `name` through an OutputFile and commits it; the error of the open or the
// commit, 0 when the file is whole under its name.
int write_output(const std::string& name, const std::string& bytes,
                 Temporary temporary = Temporary::kUnnamedWhereAllowed) {
  OutputFile file(system_calls(), temporary);
  if (int error = file.open(name, false); error != 0) return error;
  if (::write(file.fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return errno;
  }
  return file.commit();
}

// Whether the file system of `dir` gives unnamed files.
bool has_unnamed_files(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Fails the test (by SIGALRM) when the test does not end within `seconds`: an open that blocks.
struct Deadline {
  explicit Deadline(unsigned seconds) { ::alarm(seconds); }
  ~Deadline() { ::alarm(0); }
};

// What can stand at an output name, and what writing the name does with it.
TEST(OutputFile, TheLastComponentIsNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;  // makes `out` (and what it leads to)
  } cases[] = {
      {"nothing", [](const TempDir&) {}},
      {"an earlier file", [](const TempDir& d) { write_file(d.file("out"), "earlier"); }},
      {"a link to a file in another directory",
       [](const TempDir& d) {
         std::filesystem::create_symlink("elsewhere/target", d.file("out"));
       }},
      {"a dangling link",
       [](const TempDir& d) { std::filesystem::create_symlink("elsewhere/new", d.file("out")); }},
      {"a link to a directory",
       [](const TempDir& d) { std::filesystem::create_symlink("elsewhere", d.file("out")); }},
      {"a link to itself",
       [](const TempDir& d) { std::filesystem::create_symlink("out", d.file("out")); }},
  };
  for (const Case& c : cases) {
    for (Temporary temporary : {Temporary::kUnnamedWhereAllowed, Temporary::kNamed}) {
      TempDir dir;
      std::filesystem::create_directory(dir.file("elsewhere"));
      write_file(dir.file("elsewhere/target"), "target");
      c.make(dir);
      ASSERT_EQ(write_output(dir.file("out"), "new", temporary), 0) << c.what;
      EXPECT_FALSE(std::filesystem::is_symlink(dir.file("out"))) << c.what;
      EXPECT_EQ(read_file(dir.file("out")), "new") << c.what;
      EXPECT_EQ(names_in(dir.path().string()), (std::set<std::string>{"elsewhere", "out"}))
          << c.what;
      EXPECT_EQ(names_in(dir.file("elsewhere")), std::set<std::string>{"target"}) << c.what;
      EXPECT_EQ(read_file(dir.file("elsewhere/target")), "target") << c.what;
    }
  }
}

TEST(OutputFile, DirectoriesOnTheWayMayBeLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink("real", dir.file("via"));
  ASSERT_EQ(write_output(dir.file("via/out"), "new"), 0);
  EXPECT_EQ(read_file(dir.file("real/out")), "new");
  EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{"out"});
}

// A FIFO, a socket or a device at the name is refused at once, and stays as it was.
TEST(OutputFile, AFifoASocketOrADeviceAtTheNameIsRefused) {
  const Deadline deadline(20);
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> make;  // false: this system cannot make one
  } cases[] = {
      {"a FIFO", [](const std::string& n) { return ::mkfifo(n.c_str(), 0644) == 0; }},
      {"a socket",
       [](const std::string& n) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (fd < 0 || n.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, n.c_str(), n.size() + 1);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      {"a character device",
       [](const std::string& n) { return ::mknod(n.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string name = dir.file("out");
    if (!c.make(name)) {
      std::cerr << "cannot make " << c.kind << " here: " << std::strerror(errno) << "\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    for (bool read_write : {false, true}) {
      OutputFile file(system_calls());
      const int error = file.open(name, read_write);
      EXPECT_EQ(error, OutputFile::kNotRegular) << c.kind;
      EXPECT_EQ(file.error_text(error), std::string("it is ") + c.kind + ", not a regular file");
      EXPECT_EQ(file.fd(), -1) << c.kind;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.kind;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.kind;
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"}) << c.kind;
  }
}

// While the file is written, its directory shows no temporary where the file system gives
// unnamed files; it gets a name only to be renamed.
TEST(OutputFile, TheTemporaryIsUnnamedWhileItIsWritten) {
  TempDir dir;
  if (!has_unnamed_files(dir.path().string())) GTEST_SKIP() << "no O_TMPFILE here";
  write_file(dir.file("out"), "earlier");
  OutputFile file(system_calls());
  ASSERT_EQ(file.open(dir.file("out"), false), 0);
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"});
  EXPECT_EQ(read_file(dir.file("out")), "earlier");
  ASSERT_EQ(file.commit(), 0);
  EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"});
  EXPECT_EQ(read_file(dir.file("out")), "new");
}

// A named temporary is "<name>.tapsift-<16 hex digits>.tmp", locked while its run holds it, and
// gone after a discard.
TEST(OutputFile, ANamedTemporaryIsLockedUntilItIsRenamedOrRemoved) {
  TempDir dir;
  for (bool keep : {true, false}) {
    OutputFile file(system_calls(), Temporary::kNamed);
    ASSERT_EQ(file.open(dir.file("out"), false), 0);
    const std::set<std::string> names = names_in(dir.path().string());
    std::string temporary;
    for (const std::string& n : names) {
      if (is_marked_temporary(n, "out")) temporary = n;
    }
    ASSERT_NE(temporary, "") << "no temporary among " << names.size() << " names";
    const int other = ::open(dir.file(temporary).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the temporary is not locked";
    ::close(other);
    if (keep) {
      ASSERT_EQ(file.commit(), 0);
    } else {
      file.discard();
    }
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"})
        << (keep ? "commit" : "discard");
  }
}

// The mark: only "<name>.tapsift-<16 lowercase hex digits>.tmp" (the name cut to fit) is a
// temporary of <name>; the writer's names carry it.
TEST(OutputFile, OnlyNamesWithTheMarkAreTemporaries) {
  const std::string long_name(NAME_MAX - 3, 'x');
  const std::string cut = long_name.substr(0, NAME_MAX - 29);
  const struct {
    std::string entry, base;
    bool marked;
  } cases[] = {
      {"t.hed.tapsift-0123456789abcdef.tmp", "t.hed", true},
      {cut + ".tapsift-0123456789abcdef.tmp", long_name, true},
      {"t.hed.2024.12.tmp", "t.hed", false},  // a user's file
      {"t.hed.12345.0.tmp", "t.hed", false},  // an older version's naming
      {"t.hed.tapsift-0123456789abcde.tmp", "t.hed", false},
      {"t.hed.tapsift-0123456789ABCDEF.tmp", "t.hed", false},
      {"t.hed.tapsift-0123456789abcdeg.tmp", "t.hed", false},
      {"t.hed.tapsift-0123456789abcdef.tmpx", "t.hed", false},
      {"t.hed.tapsift-0123456789abcdef.tmp", "t.he", false},
      {"t.asc.tapsift-0123456789abcdef.tmp", "t.hed", false},
      {"t.tapsift-0123456789abcdef.tmp", "t.hed", false},
      {cut.substr(1) + ".tapsift-0123456789abcdef.tmp", long_name, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_marked_temporary(c.entry, c.base), c.marked) << c.entry;
  }
  for (std::uint64_t random : {std::uint64_t{0}, std::uint64_t{0xfedcba9876543210}}) {
    for (const std::string& base : {std::string("t.hed"), long_name}) {
      const std::string name = marked_temporary_name("/d/" + base, random);
      ASSERT_TRUE(name.starts_with("/d/")) << name;
      EXPECT_LE(name.size() - 3, std::size_t{NAME_MAX}) << name;
      EXPECT_TRUE(is_marked_temporary(name.substr(3), base)) << name;
    }
  }
}

// The open of an output removes the temporaries of that name whose run is gone (they carry the
// mark and their lock can be taken) and nothing else.
TEST(OutputFile, AnOpenSweepsTheAbandonedTemporariesOfItsName) {
  const Deadline deadline(20);
  // A last component so long that the temporary's name must be cut to fit.
  const std::string long_name(NAME_MAX - 3, 'x');
  const std::string kMark = ".tapsift-0123456789abcdef.tmp";
  struct Case {
    const char* what;
    std::string output;
    std::string entry;
    bool removed;
  } cases[] = {
      {"a run killed outright", "out.asc", "out.asc" + kMark, true},
      {"another killed run", "out.asc", "out.asc.tapsift-ffffffffffffffff.tmp", true},
      {"a cut name", long_name, long_name.substr(0, NAME_MAX - kMark.size()) + kMark, true},
      {"a run that still holds it", "out.asc", "out.asc" + kMark, false},
      {"a user's file", "t.hed", "t.hed.2024.12.tmp", false},
      {"an older version's leftover", "out.asc", "out.asc.999999.0.tmp", false},
      {"another output's", "out.asc", "out.hed" + kMark, false},
      {"a longer name's", "out", "out.asc" + kMark, false},
      {"a cut name cut wrongly", long_name,
       long_name.substr(0, NAME_MAX - kMark.size() - 1) + kMark, false},
      {"a FIFO", "out.asc", "out.asc" + kMark, false},
      {"a link", "out.asc", "out.asc" + kMark, false},
      {"a directory", "out.asc", "out.asc" + kMark, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string entry = dir.file(c.entry);
    int held = -1;
    if (std::string(c.what) == "a FIFO") {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    } else if (std::string(c.what) == "a link") {
      write_file(dir.file("target"), "kept");
      std::filesystem::create_symlink("target", entry);
    } else if (std::string(c.what) == "a directory") {
      std::filesystem::create_directory(entry);
    } else {
      write_file(entry, "leftover");
    }
    if (std::string(c.what) == "a run that still holds it") {
      held = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    for (Temporary temporary : {Temporary::kUnnamedWhereAllowed, Temporary::kNamed}) {
      ASSERT_EQ(write_output(dir.file(c.output), "new", temporary), 0) << c.what;
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(entry)), !c.removed)
          << c.what;
      EXPECT_EQ(read_file(dir.file(c.output)), "new") << c.what;
    }
    std::set<std::string> expected{c.output};
    if (!c.removed) expected.insert(c.entry);
    if (std::string(c.what) == "a link") expected.insert("target");
    EXPECT_EQ(names_in(dir.path().string()), expected) << c.what;
    if (held >= 0) ::close(held);
  }
}

// A temporary this process holds is never swept by its own opens, even where its lock could be
// taken by this process again (over NFS, flock is a lock of the process).
TEST(OutputFile, AnOpenLeavesTheTemporariesOfThisProcess) {
  TempDir dir;
  OutputFile first(system_calls(), Temporary::kNamed);
  ASSERT_EQ(first.open(dir.file("out"), false), 0);
  // A failing lock stands for a lock this process could take again.
  testing::FaultySystemCalls sys(testing::FaultySystemCalls::Kind::kLock, 1, 0);
  OutputFile second(sys, Temporary::kNamed);
  ASSERT_EQ(second.open(dir.file("out"), false), 0);
  EXPECT_EQ(names_in(dir.path().string()).size(), 2u);
  ASSERT_EQ(::write(first.fd(), "first", 5), 5);
  EXPECT_EQ(first.commit(), 0);
  EXPECT_EQ(read_file(dir.file("out")), "first");
}

// A failure at any call of the file's life leaves no temporary and the earlier file as it was;
// the error is the call's.
TEST(OutputFile, AFailedCallLeavesTheEarlierFile) {
  using Kind = testing::FaultySystemCalls::Kind;
  const struct {
    const char* what;
    Kind kind;
    int at_call;
    int error;
    Temporary temporary;
    bool at_open;  // open() fails, else commit()
  } cases[] = {
      // The calls counted: the sweep opens and closes the directory first.
      {"the open of the temporary", Kind::kOpen, 2, -EMFILE, Temporary::kNamed, true},
      {"the close", Kind::kClose, 2, -EIO, Temporary::kNamed, false},
      {"the rename", Kind::kRename, 1, -EXDEV, Temporary::kNamed, false},
      {"the rename of a once unnamed one", Kind::kRename, 1, -EXDEV,
       Temporary::kUnnamedWhereAllowed, false},
      {"naming the unnamed one", Kind::kLink, 1, -EPERM, Temporary::kUnnamedWhereAllowed, false},
      {"the status of the name", Kind::kStat, 1, -EACCES, Temporary::kNamed, true},
      {"the check that the file may be written", Kind::kAccess, 1, -EACCES, Temporary::kNamed,
       true},
      {"the descriptor that keeps the lock", Kind::kDuplicate, 1, -EMFILE, Temporary::kNamed, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.kind == Kind::kLink && !has_unnamed_files(dir.path().string())) continue;
    write_file(dir.file("out"), "earlier");
    testing::FaultySystemCalls sys(c.kind, c.at_call, c.error, true);
    OutputFile file(sys, c.temporary);
    const int opened = file.open(dir.file("out"), false);
    if (c.at_open) {
      EXPECT_EQ(opened, -c.error) << c.what;
    } else {
      ASSERT_EQ(opened, 0) << c.what;
      ASSERT_EQ(::write(file.fd(), "new", 3), 3);
      EXPECT_EQ(file.commit(), -c.error) << c.what;
    }
    EXPECT_EQ(read_file(dir.file("out")), "earlier") << c.what;
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"}) << c.what;
  }
}

// A temporary whose lock is taken between its creation and its own lock (by a sweep, which then
// removes it) is given up for another name; the file is written all the same.
TEST(OutputFile, ATemporaryLockedByASweepIsGivenUp) {
  TempDir dir;
  testing::FaultySystemCalls sys(testing::FaultySystemCalls::Kind::kLock, 1, -EWOULDBLOCK, true);
  OutputFile file(sys, Temporary::kNamed);
  ASSERT_EQ(file.open(dir.file("out"), false), 0);
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  ASSERT_EQ(file.commit(), 0);
  EXPECT_EQ(read_file(dir.file("out")), "new");
  // Here no sweep took it, so it is left for the next open to sweep.
  EXPECT_EQ(names_in(dir.path().string()).size(), 2u);
  EXPECT_EQ(write_output(dir.file("out"), "again"), 0);
  EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out"});
}

// Without a directory listing there is no sweep, and the file is written all the same.
TEST(OutputFile, AFailedListingOnlySkipsTheSweep) {
  TempDir dir;
  const std::string leftover = dir.file("out.tapsift-0123456789abcdef.tmp");
  write_file(leftover, "left");
  testing::FaultySystemCalls sys(testing::FaultySystemCalls::Kind::kDirectory, 1, -EIO);
  OutputFile file(sys);
  ASSERT_EQ(file.open(dir.file("out"), false), 0);
  ASSERT_EQ(file.commit(), 0);
  EXPECT_TRUE(std::filesystem::exists(leftover));
  EXPECT_EQ(write_output(dir.file("out"), "again"), 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

// Each file forgets its temporary once renamed or removed: many files in one process never run
// out of the interrupt table's slots.
TEST(OutputFile, ManyFilesInOneProcess) {
  TempDir dir;
  for (Temporary temporary : {Temporary::kUnnamedWhereAllowed, Temporary::kNamed}) {
    for (int i = 0; i < 100; ++i) {
      const std::string name = dir.file("f" + std::to_string(i % 7));
      ASSERT_EQ(write_output(name, std::to_string(i), temporary), 0) << "file " << i;
      OutputFile discarded(system_calls(), temporary);
      ASSERT_EQ(discarded.open(name, false), 0) << "file " << i;
    }
    EXPECT_EQ(names_in(dir.path().string()),
              (std::set<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
  }
}

}  // namespace
}  // namespace tapsift::platform
