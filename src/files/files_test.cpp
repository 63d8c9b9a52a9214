/*
 * Writes real files in temporary directories through the table's calls, then compares the bytes
 * read back and, where leftovers matter, the whole directory listing, so a stray temporary fails a
 * test. Contents are checked after fclose, since nothing stands under the name before it. Write
 * failures come from two sources: a system-call object that fails the n-th write, and a child
 * process under a file-size limit. The last test leaves output files and compares statuses of one
 * name taken before and after a change.
 */
#include "files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "files/input_file.hpp"
#include "runtime/error.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

// The table the tests' files are opened in (a table of its own where a test needs one).
tapsift::platform::FileTable g_files;

using tapsift::rt::Array;
using tapsift::rt::ClassId;
using tapsift::testing::FaultySystemCalls;
using tapsift::testing::read_file;
using tapsift::testing::TempDir;
using tapsift::testing::write_file;

// Copies the list straight into the array's storage, so it must hold exactly rows * cols values,
// column by column: {1, 4, 2, 5, 3, 6} as 2x3 has the rows 1 2 3 and 4 5 6.
Array doubles(std::size_t rows, std::size_t cols, std::vector<double> column_order) {
  Array a = Array::allocate(ClassId::kDouble, {rows, cols});
  std::copy(column_order.begin(), column_order.end(), static_cast<double*>(a.mutable_data()));
  return a;
}

// Returns the file's bytes as hex, four digits for each value. The file is read after the close,
// which puts it under its name, and before `dir` goes at the return.
std::string write_int16(const Array& value, std::size_t* count = nullptr) {
  TempDir dir;
  const std::string name = dir.file("v.bin");
  int fid = tapsift::platform::fopen(g_files, name, "wb", tapsift::platform::system_calls());
  std::size_t n = tapsift::platform::fwrite_int16(g_files, fid, value);
  tapsift::platform::fclose(g_files, fid);
  if (count != nullptr) *count = n;
  return tapsift::testing::to_hex(read_file(name));
}

// The rounding and saturation rows meet at the limits: 32767.4 rounds to 32767 and fits, while
// -32768.6 rounds to -32769 and is held at -32768.
TEST(Int16Writer, ElementOrderLittleEndianRoundingAndSaturation) {
  struct Case {
    const char* what;
    Array value;
    // The low byte comes first: 0x1234 gives 3412, and -2, which is 0xfffe, gives feff.
    const char* bytes;
  } cases[] = {
      {"2x3 in column order", doubles(2, 3, {1, 4, 2, 5, 3, 6}), "010004000200050003000600"},
      {"little-endian", doubles(1, 2, {0x1234, -2}), "3412feff"},
      {"rounds to nearest, halves away from zero", doubles(1, 6, {1.4, 1.5, 2.5, -1.5, -0.4, -2.6}),
       "010002000300feff0000fdff"},
      {"saturates", doubles(1, 4, {32767.4, 40000, -32768.6, -1e300}), "ff7fff7f00800080"},
      {"infinities and NaN", doubles(1, 3, {INFINITY, -INFINITY, NAN}), "ff7f00800000"},
      {"empty", Array(), ""},
  };
  for (Case& c : cases) {
    std::size_t count = 0;
    EXPECT_EQ(write_int16(c.value, &count), c.bytes) << c.what;
    // NaN and saturated values count as written like the others.
    EXPECT_EQ(count, c.value.numel()) << c.what;
  }
}

// Both ends of the range must pass unchanged. 256 is 0x0100 and gives 0001, so swapped bytes would
// show.
TEST(Int16Writer, Int16ValuesAreWrittenAsTheyAre) {
  Array a = Array::allocate(ClassId::kInt16, {2, 2});
  auto* p = static_cast<std::int16_t*>(a.mutable_data());
  p[0] = -32768;
  p[1] = 32767;
  p[2] = -1;
  p[3] = 256;
  EXPECT_EQ(write_int16(a), "0080ff7fffff0001");
}

TEST(Int16Writer, LargeValueCrossesChunkBoundaries) {
  // 131075 elements: two runs of 65536 and a short rest of three.
  const std::size_t n = (1 << 16) * 2 + 3;
  Array a = Array::allocate(ClassId::kInt32, {1, n});
  auto* p = static_cast<std::int32_t*>(a.mutable_data());
  // Values run from -35000 to 34999, past the 16-bit range at both ends. The period of 70000
  // differs from 65536, so a run written twice would not match.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int32_t>(i % 70000) - 35000;
  std::size_t count = 0;
  std::string bytes = write_int16(a, &count);
  ASSERT_EQ(count, n);
  ASSERT_EQ(bytes.size(), n * 4);
  // The first element, the two on either side of the 65536 boundary, and the last.
  for (std::size_t i : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, n - 1}) {
    // The expected value is worked out apart from the writer: element 0 is -35000, clamped to
    // -32768 and printed as 0080; element 65536 is 30536, printed as 4877.
    long v = std::clamp<long>(static_cast<long>(i % 70000) - 35000, -32768, 32767);
    char want[5];
    std::snprintf(want, sizeof want, "%02x%02x", static_cast<unsigned>(v & 0xFF),
                  static_cast<unsigned>((v >> 8) & 0xFF));
    EXPECT_EQ(bytes.substr(i * 4, 4), want) << "element " << i;
  }
}

// The 200000 lines come to about 1.3 MB of text, written a few bytes at a time; a lost or repeated
// stretch between flushes would break the comparison.
TEST(Files, FormattedWritesAreBufferedAndComplete) {
  TempDir dir;
  const std::string name = dir.file("t.txt");
  int fid = tapsift::platform::fopen(g_files, name, "w", tapsift::platform::system_calls());
  ASSERT_GE(fid, 3);
  // The format holds a backslash and an n as two characters; the expected text has a real newline,
  // so the escape must come out as one byte.
  const auto fmt = tapsift::rt::Format::compile("%d\\n");
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    const std::array<Array, 1> v{Array::number(i)};
    tapsift::platform::fprintf(g_files, fid, fmt, v);
    expected += std::to_string(i) + "\n";
  }
  tapsift::platform::fclose(g_files, fid);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over a megabyte.
  EXPECT_TRUE(read_file(name) == expected);
}

// Two opens that must fail, a missing parent directory and a directory at the name, then a shorter
// text over a longer one: no tail of the old content may remain.
TEST(Files, OpenFailsWithMinusOneAndReplacesAnExistingFile) {
  TempDir dir;
  EXPECT_EQ(tapsift::platform::fopen(g_files, dir.file("missing/x.txt"), "w",
                                     tapsift::platform::system_calls()),
            -1);
  EXPECT_EQ(tapsift::platform::fopen(g_files, dir.path().string(), "w",
                                     tapsift::platform::system_calls()),
            -1);
  tapsift::testing::write_file(dir.file("old.txt"), "a long old content");
  int fid = tapsift::platform::fopen(g_files, dir.file("old.txt"), "w+",
                                     tapsift::platform::system_calls());
  tapsift::platform::fwrite_bytes(g_files, fid, "new");
  tapsift::platform::fclose(g_files, fid);
  EXPECT_EQ(read_file(dir.file("old.txt")), "new");
}

// No space left at the n-th write: the error is raised naming the file, whatever was written
// before it, and the earlier file stays whole.
TEST(Files, AFullDiskRaisesTheWriteError) {
  struct Case {
    const char* what;
    // Counted from 1. The case must make at least this many writes, or no error is raised and the
    // message check fails.
    int at_write;
    std::function<void(int)> write;
  } cases[] = {
      {"buffered text flushed by the close", 1,
       [](int fid) { tapsift::platform::fwrite_bytes(g_files, fid, "small"); }},
      {"int16 values", 1,
       [](int fid) {
         tapsift::platform::fwrite_int16(g_files, fid, doubles(1, 2, {1, 2}));
       }},
      {"the second piece of a large write", 2,
       [](int fid) { tapsift::platform::fwrite_bytes(g_files, fid, std::string(3 << 20, 'x')); }},
      {"a flush after earlier ones", 3,
       [](int fid) {
         const auto fmt = tapsift::rt::Format::compile("%d\\n");
         // A million lines are about 6.9 MB, enough for the buffer to be flushed several times;
         // the third flush is the one that fails.
         for (int i = 0; i < 1000000; ++i) {
           const std::array<Array, 1> v{Array::number(i)};
           tapsift::platform::fprintf(g_files, fid, fmt, v);
         }
       }},
  };
  for (const Case& c : cases) {
    // Each mode gets its own directory and its own fault counter, so the write numbers start again
    // at 1.
    for (const char* mode : {"w", "wb", "w+"}) {
      TempDir dir;
      const std::string name = dir.file("out");
      write_file(name, "earlier");
      FaultySystemCalls full(FaultySystemCalls::Kind::kWrite, c.at_write, -ENOSPC);
      const int fid = tapsift::platform::fopen(g_files, name, mode, full);
      ASSERT_GE(fid, 3) << c.what;
      // The close belongs inside: a small text stays in the buffer until then, so its error comes
      // from fclose, while a large write raises before fclose is reached.
      const std::string message = tapsift::testing::error_of([&] {
        c.write(fid);
        tapsift::platform::fclose(g_files, fid);
      });
      EXPECT_EQ(message, "Error writing " + name + ": No space left on device") << c.what;
      EXPECT_EQ(full.writes(), c.at_write) << c.what << ": no write after the failed one";
      EXPECT_EQ(read_file(name), "earlier") << c.what;
      // The table is still alive here, so the temporary must go with the failure itself and not
      // wait for the table's end.
      EXPECT_EQ(dir.names(), std::set<std::string>{"out"}) << c.what;
    }
  }
}

TEST(Files, ContentAppearsUnderTheNameOnlyAtTheClose) {
  TempDir dir;
  const std::string name = dir.file("out.txt");
  write_file(name, "earlier");
  int fid = tapsift::platform::fopen(g_files, name, "w", tapsift::platform::system_calls());
  // 3 MiB takes more than one write, so content has left the buffer while the name must still show
  // the earlier file.
  tapsift::platform::fwrite_bytes(g_files, fid, std::string(3 << 20, 'n'));
  EXPECT_EQ(read_file(name), "earlier");
  // An upper bound, so a temporary without a directory entry passes as well.
  EXPECT_LE(dir.names().size(), 2u) << "at most a temporary beside the earlier file";
  tapsift::platform::fclose(g_files, fid);
  EXPECT_EQ(read_file(name), std::string(3 << 20, 'n'));
  EXPECT_EQ(dir.names(), std::set<std::string>{"out.txt"});
}

// Each closed file gives its temporary's slot back: one process writes more files than the
// table of temporaries holds at once.
// A file still open when its table goes is discarded: nothing of it appears and the earlier file
// stays.
TEST(Files, AFileLeftOpenGoesWithItsTable) {
  TempDir dir;
  const std::string name = dir.file("out.txt");
  write_file(name, "earlier");
  {
    // The inner block ends the table while the file is still open; there is no fclose on purpose,
    // and the checks come after the block.
    tapsift::platform::FileTable table;
    const int fid = tapsift::platform::fopen(table, name, "w", tapsift::platform::system_calls());
    ASSERT_GE(fid, 3);
    tapsift::platform::fwrite_bytes(table, fid, std::string(3 << 20, 'n'));
  }
  EXPECT_EQ(read_file(name), "earlier");
  EXPECT_EQ(dir.names(), std::set<std::string>{"out.txt"});
}

// Files are closed one by one, so this test has one open at a time. The final count of 100 also
// shows that no temporary stays beside them.
TEST(Files, ManyFilesInOneProcess) {
  TempDir dir;
  for (int i = 0; i < 100; ++i) {
    const std::string name = dir.file("out" + std::to_string(i) + ".txt");
    const int fid = tapsift::platform::fopen(g_files, name, "w", tapsift::platform::system_calls());
    ASSERT_GE(fid, 0) << "file " << i;
    tapsift::platform::fwrite_bytes(g_files, fid, "x");
    tapsift::platform::fclose(g_files, fid);
    ASSERT_EQ(read_file(name), "x") << "file " << i;
  }
  EXPECT_EQ(dir.names().size(), 100u);
}

// A file-size limit makes a write fail part way; the earlier file must survive it whole.
TEST(Files, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  // Each case must exceed the limit of 1000 bytes: 5000 bytes, 3890 bytes of numbered lines, and
  // 3000 values of two bytes each.
  struct Case {
    const char* what;
    std::function<void(int)> write;
  } cases[] = {
      {"a large piece",
       [](int fid) { tapsift::platform::fwrite_bytes(g_files, fid, std::string(5000, 'x')); }},
      {"buffered text flushed by the close",
       [](int fid) {
         const auto fmt = tapsift::rt::Format::compile("%d\\n");
         for (int i = 0; i < 1000; ++i) {
           const std::array<Array, 1> v{Array::number(i)};
           tapsift::platform::fprintf(g_files, fid, fmt, v);
         }
       }},
      {"int16 values",
       [](int fid) {
         tapsift::platform::fwrite_int16(g_files, fid, Array::zeros(ClassId::kDouble, {1, 3000}));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string name = dir.file("out.bin");
    write_file(name, "earlier content");
    // The child returns its outcome as text, so a failed open or a write without an error also
    // fails the message comparison. The directory is inspected after the child's work.
    const std::string message = tapsift::testing::in_child_with_file_size_limit(1000, [&] {
      int fid = tapsift::platform::fopen(g_files, name, "wb", tapsift::platform::system_calls());
      if (fid < 3) return std::string("open failed");
      try {
        c.write(fid);
        tapsift::platform::fclose(g_files, fid);
      } catch (const tapsift::rt::Error& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    });
    EXPECT_EQ(message, "Error writing " + name + ": File too large") << c.what;
    EXPECT_EQ(read_file(name), "earlier content") << c.what;
    EXPECT_EQ(dir.names(), std::set<std::string>{"out.bin"}) << c.what;
  }
}

// The expected mode is 0666 without the umask bits: 022 gives 0644, and 077 gives 0600. In the
// last case the earlier file's 0600 must not carry over to its replacement.
TEST(Files, PermissionsAreThoseOfANewFile) {
  struct Case {
    mode_t umask;
    bool existing;  // an earlier file of mode 0600 stands at the name
    mode_t mode;
  } cases[] = {
      {022, false, 0644},
      {077, false, 0600},
      {002, false, 0664},
      {022, true, 0644},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string name = dir.file("p.txt");
    if (c.existing) {
      write_file(name, "old");
      ::chmod(name.c_str(), 0600);
    }
    // The umask belongs to the whole process, so it is put back before the assertions, which may
    // leave the test early.
    const mode_t previous = ::umask(c.umask);
    int fid = tapsift::platform::fopen(g_files, name, "w", tapsift::platform::system_calls());
    tapsift::platform::fwrite_bytes(g_files, fid, "new");
    tapsift::platform::fclose(g_files, fid);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the set-id and sticky bits, so an unexpected one
    // of those fails too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
}

TEST(Files, ANameThatCannotBeWrittenFailsAtTheOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  // A directory, the same with a trailing slash, a name in a missing directory, and an empty name.
  for (const std::string& name :
       {dir.file("taken"), dir.file("taken/"), dir.file("none/x.txt"), std::string()}) {
    EXPECT_EQ(tapsift::platform::fopen(g_files, name, "w", tapsift::platform::system_calls()), -1)
        << name;
  }
  EXPECT_EQ(dir.names(), std::set<std::string>{"taken"});
  // The slash form could have put a temporary inside the directory, which the listing above would
  // not show.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken")));
}

// A link at the name is replaced by the new file, never followed: its target stays as it was and
// nothing is created where a dangling link leads.
TEST(Files, ASymbolicLinkAtTheNameIsReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  write_file(dir.file("real/target.txt"), "old");
  // Link targets are relative to the link's own directory. Since "real" exists, following the
  // dangling link could create new.txt, which makes its absence at the end a real check.
  std::filesystem::create_symlink("real/target.txt", dir.file("link.txt"));
  std::filesystem::create_symlink("real/new.txt", dir.file("dangling.txt"));
  for (const char* link : {"link.txt", "dangling.txt"}) {
    int fid =
        tapsift::platform::fopen(g_files, dir.file(link), "w", tapsift::platform::system_calls());
    ASSERT_GE(fid, 3) << link;
    tapsift::platform::fwrite_bytes(g_files, fid, std::string("via ") + link);
    tapsift::platform::fclose(g_files, fid);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file(link))) << link;
    EXPECT_EQ(read_file(dir.file(link)), std::string("via ") + link);
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"dangling.txt", "link.txt", "real"}));
  EXPECT_EQ(read_file(dir.file("real/target.txt")), "old");
  EXPECT_FALSE(std::filesystem::exists(dir.file("real/new.txt")));
}

TEST(Files, AFifoOrADeviceAtTheNameFailsTheOpenAtOnce) {
  ::alarm(20);  // an open that blocks ends the test
  TempDir dir;
  // Nobody reads from this pipe, so an ordinary blocking open for writing would wait here.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);
  for (const char* mode : {"w", "wb", "w+"}) {
    EXPECT_EQ(tapsift::platform::fopen(g_files, dir.file("pipe"), mode,
                                       tapsift::platform::system_calls()),
              -1)
        << mode;
    // An ordinary open of this device for writing succeeds, so the -1 has to come from a check of
    // the file's type.
    EXPECT_EQ(
        tapsift::platform::fopen(g_files, "/dev/null", mode, tapsift::platform::system_calls()), -1)
        << mode;
  }
  ::alarm(0);
  EXPECT_EQ(dir.names(), std::set<std::string>{"pipe"});
}

}  // namespace

namespace {

// Every way a file can differ from the status taken of it earlier.
TEST(FileVersion, ChangesThatMakeAnotherVersion) {
  using tapsift::platform::same_version;
  TempDir dir;
  const std::string name = dir.file("in");
  write_file(name, "0123456789");
  const tapsift::platform::FileStatus first = tapsift::platform::system_calls().stat(name);
  ASSERT_TRUE(first.exists);
  // The unchanged file must compare equal; otherwise the false results below would prove nothing.
  EXPECT_TRUE(same_version(first, tapsift::platform::system_calls().stat(name)));

  struct Case {
    const char* what;
    void (*change)(const std::string& name);
  } cases[] = {
      {"rewritten in place, same size", [](const std::string& n) { write_file(n, "abcdefghij"); }},
      {"truncated", [](const std::string& n) { std::filesystem::resize_file(n, 4); }},
      {"replaced by another file",
       [](const std::string& n) {
         // Same bytes and same size, but both files exist until the rename, so their inodes must
         // differ.
         write_file(n + ".new", "0123456789");
         std::filesystem::rename(n + ".new", n);
       }},
      {"removed", [](const std::string& n) { std::filesystem::remove(n); }},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since the one before may have shortened or removed the file.
    write_file(name, "0123456789");
    const tapsift::platform::FileStatus before = tapsift::platform::system_calls().stat(name);
    // Times have a granularity of a clock tick: make sure a change is one.
    struct timespec pause {
      // 20 ms, given as zero seconds and 20000000 nanoseconds.
      0, 20000000
    };
    nanosleep(&pause, nullptr);
    c.change(name);
    EXPECT_FALSE(same_version(before, tapsift::platform::system_calls().stat(name))) << c.what;
  }
}

}  // namespace
