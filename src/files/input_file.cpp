#include "files/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tapsift::platform {

namespace {

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.exists = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.regular = S_ISREG(st.st_mode);
  s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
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

bool same_version(const FileStatus& a, const FileStatus& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

FileStatus file_status(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return FileStatus{};
  return status_of(st);
}

FileStatus descriptor_status(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return FileStatus{};
  return status_of(st);
}

InputFile::InputFile(const std::string& name)
    : fd_(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)),
      open_error_(fd_ < 0 ? errno : 0) {}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

FileStatus InputFile::status() const { return descriptor_status(fd_); }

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
