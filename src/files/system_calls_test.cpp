/*
 * Runs the read and write loops against calls that fail on purpose, and the read loop also against
 * a real file that is too short. Each table row describes a fault by call number, result and
 * whether it comes once; the test then compares the returned error and, where 0 is expected, the
 * bytes themselves.
 */
#include "files/system_calls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

using tapsift::testing::FaultySystemCalls;
using tapsift::testing::TempDir;
using Kind = FaultySystemCalls::Kind;

// 36 different characters, so a piece read from the wrong place shows in the comparison.
const std::string kBytes = "0123456789abcdefghijklmnopqrstuvwxyz";

// Each fault at the read seam, and what pread_all makes of it.
TEST(SystemCalls, ReadFaults) {
  struct Case {
    const char* what;
    int at_call;
    std::int64_t result;
    bool once;
    int error;  // 0: the bytes read whole
  } cases[] = {
      {"EINTR once is retried", 1, -EINTR, true, 0},
      {"a short read that advances is continued", 1, 5, true, 0},
      {"a read that does not advance is the end, never zeros", 1, 0, false, ENODATA},
      {"EIO at the first call", 1, -EIO, false, EIO},
      {"EIO after a short read", 2, -EIO, false, EIO},
  };
  TempDir dir;
  const std::string name = dir.file("in");
  tapsift::testing::write_file(name, kBytes);
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    FaultySystemCalls sys(Kind::kRead, c.at_call, c.result, c.once);
    // Reading 32 bytes from offset 4 also tests that the offset moves on: after a short read of 5,
    // the next must start at 9.
    std::string got(kBytes.size() - 4, '\0');
    // A fault at a later call comes after a short first read of 5 bytes.
    if (c.at_call > 1) sys.short_first(5);
    const int error = tapsift::platform::pread_all(sys, fd, got.data(), got.size(), 4);
    EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    if (c.error == 0) {
      EXPECT_EQ(got, kBytes.substr(4)) << c.what;
    }
  }
  close(fd);
}

TEST(SystemCalls, ReadPastTheEndIsAnError) {
  TempDir dir;
  const std::string name = dir.file("in");
  tapsift::testing::write_file(name, kBytes);
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(kBytes.size(), '\0');
  // 36 bytes are wanted from offset 1 of a 36-byte file, so at most 35 can arrive before the end
  // is met.
  EXPECT_EQ(tapsift::platform::pread_all(tapsift::platform::system_calls(), fd, got.data(),
                                         got.size(), 1),
            ENODATA);
  close(fd);
}

TEST(SystemCalls, WriteFaults) {
  struct Case {
    const char* what;
    int at_call;
    std::int64_t result;
    bool once;
    int error;
  } cases[] = {
      {"EINTR once is retried", 1, -EINTR, true, 0},
      {"a short write is continued", 1, 3, true, 0},
      {"a write that takes nothing is EIO", 1, 0, false, EIO},
      {"no space at the second write", 2, -ENOSPC, false, ENOSPC},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string name = dir.file("out");
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    FaultySystemCalls sys(Kind::kWrite, c.at_call, c.result, c.once);
    // 3 MB: three pieces of 1 MB, so a fault at the second write meets a real later piece.
    std::string data(std::size_t{3} << 20, 'x');
    // 4093 does not divide 1 MB, so the marks fall at different places in each piece and swapped
    // pieces would differ. Byte 4093 becomes 'l', as 4093 % 26 is 11.
    for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
    const int error = tapsift::platform::write_all(sys, fd, data.data(), data.size());
    close(fd);
    EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    // After an error the file may hold only the first pieces, so its content is compared only on
    // success.
    if (c.error == 0) {
      EXPECT_EQ(tapsift::testing::read_file(name), data) << c.what;
    }
  }
}

}  // namespace
