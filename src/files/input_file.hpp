#pragma once

#include <string>

#include "files/file_status.hpp"
#include "files/system_calls.hpp"

namespace tapsift::platform {

// Whether `a` and `b` are one file in one state: both exist, with the same device, inode, size,
// modification and change times. A file rewritten in place, truncated, replaced by another under
// its name or removed gives false.
bool same_version(const FileStatus& a, const FileStatus& b);

// A file held open for reading. The open uses O_NONBLOCK, so a FIFO or a device put in the place
// of a name after it was checked cannot block it. Every call on it goes through `sys`, which must
// outlive this object. Closed with this object.
class InputFile {
 public:
  InputFile(SystemCalls& sys, const std::string& name);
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
  SystemCalls& sys_;
  int fd_ = -1;
  int open_error_ = 0;
};

}  // namespace tapsift::platform
