#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/file_status.hpp"

namespace tapsift::platform {

// The one object through which the program makes its system calls on files: the reads of input
// files, the writes, names, locks and directory reads of output files, the pipe of the load's
// child, and the reads of the control group's files under /proc and /sys. The work that makes
// them is handed one where it starts (the start hands the real one to the dialog and to the
// command line); a test hands it one that fails on purpose at any call (a short read, EINTR, an
// error at the n-th call of a kind: tests/support/faulty_system_calls.hpp). Every call may be made
// from several threads at once.
//
// Its scope is the program's own calls. The libraries that open files by name themselves stay
// outside it: the HDF4 library's open and reads (given a name under /proc/self/fd of the
// descriptor opened here), the HDF5 library under netCDF, Cairo. What they do to a file no
// implementation of this interface sees.
//
// Flags and operations are the system's own (open(2)'s O_*, flock(2)'s LOCK_*), so only the
// boundary folders that include those headers make calls; the rest of the program passes the
// object on. Calls give a count or a descriptor, or -errno; those that give neither give 0 or
// -errno.
class SystemCalls {
 public:
  // The directory descriptor that makes a name relative to the current directory (AT_FDCWD).
  static constexpr int kCurrentDirectory = -100;

  virtual ~SystemCalls() = default;
  // pread(2): the bytes read (0 at the end of the file), or -errno.
  virtual std::int64_t pread(int fd, void* buffer, std::size_t bytes, std::uint64_t offset) = 0;
  // write(2): the bytes written, or -errno.
  virtual std::int64_t write(int fd, const void* data, std::size_t bytes) = 0;
  // pwrite(2): the bytes written at `offset`, or -errno.
  virtual std::int64_t pwrite(int fd, const void* data, std::size_t bytes,
                              std::uint64_t offset) = 0;
  // The status of the open file `fd`, or of the name `name` (symbolic links followed); a status
  // with exists == false when it cannot be had.
  virtual FileStatus fstat(int fd) = 0;
  virtual FileStatus stat(const std::string& name) = 0;

  // read(2): the bytes read (0 at the end), or -errno.
  virtual std::int64_t read(int fd, void* buffer, std::size_t bytes) = 0;
  // openat(2) of `name` in the directory `dir_fd` (kCurrentDirectory: the current one; ignored
  // for an absolute name): the descriptor, or -errno. open(name, …) is openat(kCurrentDirectory,
  // name, …).
  virtual int openat(int dir_fd, const std::string& name, int flags, unsigned mode) = 0;
  int open(const std::string& name, int flags, unsigned mode = 0) {
    return openat(kCurrentDirectory, name, flags, mode);
  }
  // close(2): 0, or -errno (the descriptor is closed either way).
  virtual int close(int fd) = 0;
  // fcntl(F_DUPFD_CLOEXEC): a new descriptor of the same open file, or -errno.
  virtual int duplicate(int fd) = 0;
  // The status of `name` in `dir_fd` itself: a symbolic link there is not followed (lstat(2),
  // fstatat(2) with AT_SYMLINK_NOFOLLOW).
  virtual FileStatus lstatat(int dir_fd, const std::string& name) = 0;
  FileStatus lstat(const std::string& name) { return lstatat(kCurrentDirectory, name); }
  // faccessat(2) with AT_EACCESS for writing: 0 when this process may write `name`, or -errno.
  virtual int may_write(const std::string& name) = 0;
  // rename(2): 0 or -errno.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Gives the open file `fd` the name `name` (linkat(2) of its entry under /proc/self/fd, for a
  // file opened with O_TMPFILE): 0 or -errno (EEXIST when the name is taken).
  virtual int linkat(int fd, const std::string& name) = 0;
  // unlinkat(2) of a file: 0 or -errno.
  virtual int unlinkat(int dir_fd, const std::string& name) = 0;
  int unlink(const std::string& name) { return unlinkat(kCurrentDirectory, name); }
  // flock(2) with `operation` (LOCK_EX, LOCK_NB, LOCK_UN): 0 or -errno (-EWOULDBLOCK: another
  // open file holds the lock). Over NFS the lock is a lock of the server, seen by every host.
  virtual int flock(int fd, int operation) = 0;
  // The names in the open directory `dir_fd` ("." and ".." left out), in the order the system
  // gives them; nullopt when it cannot be read. The descriptor stays open.
  virtual std::optional<std::vector<std::string>> read_directory(int dir_fd) = 0;
};

// The real calls; lives as long as the process. Taken by the start, which hands it on, and by
// the reads of the process's own limits (read once and shared by every piece of work:
// thread_count, memory_bound). The short forms kept for tests and for the program's own
// signatures (a gateway or a load made without calls, print_hdf_struct of an info file's name)
// take it too; no work the program starts reaches it otherwise.
SystemCalls& system_calls();

// Reads exactly `bytes` bytes at `offset` of `fd` through `sys`, going on after EINTR and short
// reads that advance. Returns 0, or the error: the read's errno, or ENODATA when the file ends
// first (a short read is never taken for data).
int pread_all(SystemCalls& sys, int fd, void* buffer, std::size_t bytes, std::uint64_t offset);

// Writes all `bytes` bytes at `data` to `fd` through `sys`, in pieces of at most 1 MB, going on
// after EINTR and short writes. Returns 0, or the error of the write that failed (EIO for a
// write that took no byte).
int write_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes);
// Writes all `bytes` at `offset` with pwrite, retrying short and interrupted writes: 0, or the
// errno of the write that failed.
int pwrite_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes, std::uint64_t offset);

// A new file of the directory `dir` that has no name (O_TMPFILE), readable and writable by this
// process alone, which goes with its last descriptor: the descriptor, or -errno (EOPNOTSUPP,
// say, on a file system without such files).
int open_unnamed_file(SystemCalls& sys, const std::string& dir);
// The directory of temporary files: $TMPDIR when it is set and not empty, else /tmp.
std::string temporary_directory();

// The whole of the small file `name` (a file under /proc or /sys, say), read through `sys`;
// nullopt when it cannot be opened or read. Reads at most `limit` bytes.
std::optional<std::string> read_small_file(SystemCalls& sys, const std::string& name,
                                           std::size_t limit = 1 << 16);

}  // namespace tapsift::platform
