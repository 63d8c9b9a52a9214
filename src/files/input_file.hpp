#pragma once

#include <cstdint>
#include <string>

namespace tapsift::platform {

// What a name or an open descriptor refers to.
struct FileStatus {
  bool exists = false;     // it could be examined
  bool regular = false;    // a regular file (after following symbolic links)
  const char* kind = "";   // when it is not regular: "a directory", "a FIFO", "a socket", ...
  std::uint64_t size = 0;  // bytes, for a regular file
  // Which file it is: two names or descriptors with the same device and inode are one file.
  std::uint64_t device = 0, inode = 0;
  // Last modification and last status change, in nanoseconds since the epoch. On a network file
  // system these are the client's cached values, so a change made on another host may show late.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
};

// Whether `a` and `b` are one file in one state: both exist, with the same device, inode, size,
// modification and change times. A file rewritten in place, truncated, replaced by another under
// its name or removed gives false.
bool same_version(const FileStatus& a, const FileStatus& b);

// The status of `name`, following symbolic links. Never opens it, so a FIFO or a device there
// cannot block.
FileStatus file_status(const std::string& name);
// The status of the open descriptor `fd`.
FileStatus descriptor_status(int fd);

// A file held open for reading. The open uses O_NONBLOCK, so a FIFO or a device put in the place
// of a name after it was checked cannot block it. Closed with this object.
class InputFile {
 public:
  explicit InputFile(const std::string& name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The descriptor (-1 when the open failed), for reads; this object keeps it.
  int fd() const { return fd_; }
  // The errno of the failed open; 0 when it is open.
  int open_error() const { return open_error_; }
  // The status of the open file itself (whatever its name refers to by now).
  FileStatus status() const;
  // A name that opens this very file again (its descriptor's entry under /proc), for a library
  // that opens files by name; empty when the system has none.
  std::string reopen_name() const;

 private:
  int fd_ = -1;
  int open_error_ = 0;
};

}  // namespace tapsift::platform
