#pragma once

#include <cstdint>

namespace tapsift::platform {

// What a name or an open descriptor refers to.
struct FileStatus {
  bool exists = false;     // it could be examined
  int error = 0;           // when it could not: the call's errno (ENOENT: no such name)
  bool regular = false;    // a regular file (after following symbolic links, unless lstat)
  bool directory = false;  // a directory
  bool link = false;       // a symbolic link (lstat only)
  const char* kind = "";   // when it is not regular: "a directory", "a FIFO", "a socket", ...
  std::uint64_t size = 0;  // bytes, for a regular file
  // Which file it is: two names or descriptors with the same device and inode are one file.
  std::uint64_t device = 0, inode = 0;
  // Last modification and last status change, in nanoseconds since the epoch. On a network file
  // system these are the client's cached values, so a change made on another host may show late.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
};

}  // namespace tapsift::platform
