/*
 * Compares file statuses and holds one descriptor from open to destruction, with a way to open the
 * same file again by name.
 */
#include "files/input_file.hpp"

#include <fcntl.h>

namespace tapsift::platform {

bool same_version(const FileStatus& a, const FileStatus& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

InputFile::InputFile(SystemCalls& sys, const std::string& name)
    : sys_(sys), fd_(sys.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
  if (fd_ < 0) {
    // A failed open returns the negated errno: -2 becomes open_error_ 2.
    open_error_ = -fd_;
    fd_ = -1;
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) sys_.close(fd_);
}

FileStatus InputFile::status() const { return sys_.fstat(fd_); }

std::string InputFile::reopen_name() const {
  if (fd_ < 0) return "";
  const std::string name = "/proc/self/fd/" + std::to_string(fd_);
  // Without /proc, or with another file under that entry, the comparison fails and the result is
  // empty.
  const FileStatus by_name = sys_.stat(name), open_file = sys_.fstat(fd_);
  if (!by_name.exists || !open_file.exists || by_name.device != open_file.device ||
      by_name.inode != open_file.inode) {
    return "";
  }
  return name;
}

}  // namespace tapsift::platform
