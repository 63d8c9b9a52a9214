#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/input_file.hpp"

namespace tapsift::platform {

// The system calls that reads of input files and writes of output files go through. The work
// that reads or writes is handed one of these where it starts; a test hands it one that fails on
// purpose (a short read, EINTR, an error at the n-th call). Every call may be made from several
// threads at once.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  // pread(2): the bytes read (0 at the end of the file), or -errno.
  virtual std::int64_t pread(int fd, void* buffer, std::size_t bytes, std::uint64_t offset) = 0;
  // write(2): the bytes written, or -errno.
  virtual std::int64_t write(int fd, const void* data, std::size_t bytes) = 0;
  // The status of the open file `fd`, or of the name `name` (symbolic links followed); a status
  // with exists == false when it cannot be had.
  virtual FileStatus fstat(int fd) = 0;
  virtual FileStatus stat(const std::string& name) = 0;
};

// The real calls; lives as long as the process.
SystemCalls& system_calls();

// Reads exactly `bytes` bytes at `offset` of `fd` through `sys`, going on after EINTR and short
// reads that advance. Returns 0, or the error: the read's errno, or ENODATA when the file ends
// first (a short read is never taken for data).
int pread_all(SystemCalls& sys, int fd, void* buffer, std::size_t bytes, std::uint64_t offset);

// Writes all `bytes` bytes at `data` to `fd` through `sys`, in pieces of at most 1 MB, going on
// after EINTR and short writes. Returns 0, or the error of the write that failed (EIO for a
// write that took no byte).
int write_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes);

}  // namespace tapsift::platform
