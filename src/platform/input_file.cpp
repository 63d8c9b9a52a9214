/*
 * Tells a file's kind, size and identity (device and inode) by name or through a descriptor held
 * open; a failed open leaves fd_ negative, which the destructor and methods check.
 */
#include "platform/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tapsift::platform {

namespace {

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.exists = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.regular = S_ISREG(st.st_mode);
  if (s.regular) {
    s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = "a directory";
  } else if (S_ISFIFO(st.st_mode)) {
    s.kind = "a FIFO";
  } else if (S_ISSOCK(st.st_mode)) {
    s.kind = "a socket";
  } else if (S_ISCHR(st.st_mode)) {
    s.kind = "a character device";
  } else if (S_ISBLK(st.st_mode)) {
    s.kind = "a block device";
  } else {
    s.kind = "a special file";
  }
  return s;
}

}  // namespace

FileStatus file_status(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return FileStatus{};
  return status_of(st);
}

// O_NONBLOCK keeps the open of a FIFO with no writer from waiting, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
InputFile::InputFile(const std::string& name)
    : fd_(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

FileStatus InputFile::status() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return FileStatus{};
  return status_of(st);
}

// The name refers to this object's descriptor, so it serves only while the object lives. It is
// empty unless stat through /proc reaches the same device and inode as fstat.
std::string InputFile::reopen_name() const {
  if (fd_ < 0) return "";
  const std::string name = "/proc/self/fd/" + std::to_string(fd_);
  struct stat by_name {
  }, open_file{};
  if (stat(name.c_str(), &by_name) != 0 || fstat(fd_, &open_file) != 0 ||
      by_name.st_dev != open_file.st_dev || by_name.st_ino != open_file.st_ino) {
    return "";
  }
  return name;
}

}  // namespace tapsift::platform
