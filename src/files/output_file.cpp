#include "files/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "files/temporaries.hpp"

namespace tapsift::platform {

namespace {

constexpr int kMaxAttempts = 100;
constexpr std::string_view kTemporaryEnd = ".tmp";

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The final name's last component cut so that it and `suffix` fit in one directory entry.
std::string_view temporary_stem(std::string_view base, std::size_t suffix_size) {
  return base.size() + suffix_size > NAME_MAX ? base.substr(0, NAME_MAX - suffix_size) : base;
}

// A name beside `final_name` that no other process uses: it holds this process's id.
std::string temporary_name(const std::string& final_name) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix = "." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)) + std::string(kTemporaryEnd);
  const std::string dir = directory_of(final_name);
  return dir +
         std::string(
             temporary_stem(std::string_view(final_name).substr(dir.size()), suffix.size())) +
         suffix;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id in `entry` when it is the name temporary_name gives for an output whose last
// component is `base` ("<base>.<pid>.<n>.tmp"); empty when it is no such name.
std::string_view temporary_owner(std::string_view entry, std::string_view base) {
  if (!entry.ends_with(kTemporaryEnd)) return {};
  std::string_view rest = entry.substr(0, entry.size() - kTemporaryEnd.size());
  const std::size_t counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(rest.substr(counter_dot + 1))) return {};
  rest = rest.substr(0, counter_dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || !all_digits(rest.substr(pid_dot + 1))) return {};
  if (rest.substr(0, pid_dot) != temporary_stem(base, entry.size() - pid_dot)) return {};
  return rest.substr(pid_dot + 1);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary `entry` of the directory `dir_fd` when no process holds it: when its lock
// can be taken. Anything but a regular file is left alone, and nothing is opened that could block.
void remove_if_abandoned(int dir_fd, const char* entry) {
  struct stat by_name {};
  if (::fstatat(dir_fd, entry, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode)) {
    return;
  }
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // An exclusive lock over NFS needs a descriptor open for writing.
  int fd = ::openat(dir_fd, entry, O_RDWR | kFlags);
  if (fd < 0) fd = ::openat(dir_fd, entry, O_RDONLY | kFlags);
  if (fd < 0) return;
  struct stat open_file {};
  if (::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) && same_file(open_file, by_name) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Only a holder of the lock removes a temporary and its owner is gone, so the name cannot
    // have been given to another file since it was opened; checked all the same.
    struct stat now {};
    if (::fstatat(dir_fd, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, open_file)) {
      ::unlinkat(dir_fd, entry, 0);
    }
  }
  ::close(fd);
}

// Removes the temporaries of `final_name` left by runs that are gone. Those of this process are
// left alone (over NFS, where flock is a byte-range lock, this process could take its own).
void sweep_temporaries(const std::string& final_name) {
  const std::string dir = directory_of(final_name);
  const std::string_view base = std::string_view(final_name).substr(dir.size());
  if (base.empty()) return;
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::string own = std::to_string(::getpid());
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view owner = temporary_owner(entry->d_name, base);
    if (!owner.empty() && owner != own) abandoned.emplace_back(entry->d_name);
  }
  for (const std::string& entry : abandoned) remove_if_abandoned(::dirfd(listing), entry.c_str());
  ::closedir(listing);
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : temporary_kind_(other.temporary_kind_),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      unnamed_(std::exchange(other.unnamed_, false)),
      temporary_(std::exchange(other.temporary_, std::string())),
      final_name_(std::move(other.final_name_)),
      refused_kind_(other.refused_kind_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    temporary_kind_ = other.temporary_kind_;
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    slot_ = std::exchange(other.slot_, -1);
    unnamed_ = std::exchange(other.unnamed_, false);
    temporary_ = std::exchange(other.temporary_, std::string());
    final_name_ = std::move(other.final_name_);
    refused_kind_ = other.refused_kind_;
  }
  return *this;
}

int OutputFile::open(const std::string& name, bool read_write) {
  discard();
  refused_kind_ = "";
  if (name.empty()) return ENOENT;
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    } else if (!S_ISLNK(st.st_mode)) {
      if (S_ISFIFO(st.st_mode)) {
        refused_kind_ = "a FIFO";
      } else if (S_ISSOCK(st.st_mode)) {
        refused_kind_ = "a socket";
      } else if (S_ISCHR(st.st_mode)) {
        refused_kind_ = "a character device";
      } else if (S_ISBLK(st.st_mode)) {
        refused_kind_ = "a block device";
      } else {
        refused_kind_ = "a special file";
      }
      return kNotRegular;
    }
  } else if (errno != ENOENT) {
    return errno;
  }
  final_name_ = name;
  if (temporary_name(name).size() >= PATH_MAX) return ENAMETOOLONG;
  sweep_temporaries(name);
  const int error = create_temporary(directory_of(name), read_write ? O_RDWR : O_WRONLY);
  if (error != 0) discard();
  return error;
}

int OutputFile::create_temporary(const std::string& dir, int access) {
  if (temporary_kind_ == Temporary::kUnnamedWhereAllowed) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), access | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The file is named later through its descriptor's entry under /proc; without one it
      // cannot be, and a named temporary is made instead.
      struct stat by_proc {
      }, open_file{};
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (::stat(proc.c_str(), &by_proc) == 0 && ::fstat(fd, &open_file) == 0 &&
          same_file(by_proc, open_file) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        unnamed_ = true;
        lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return lock_fd_ < 0 ? errno : 0;
      }
      ::close(fd);
    }
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string temporary = temporary_name(final_name_);
    const int slot = register_temporary(temporary.c_str());
    if (slot < 0) return EMFILE;
    const int fd = ::open(temporary.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      forget_temporary(slot);
      if (error != EEXIST) return error;  // EEXIST: a leftover of an earlier process of this id
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // A sweep took the new file for a leftover between its creation and the lock; the sweep
      // removes it. Another name is tried. (Where the file system has no locks at all, the
      // temporary goes unlocked: no sweep can take its lock either.)
      ::close(fd);
      forget_temporary(slot);
      continue;
    }
    fd_ = fd;
    slot_ = slot;
    temporary_ = std::move(temporary);
    lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return lock_fd_ < 0 ? errno : 0;
  }
  return EEXIST;
}

int OutputFile::commit() {
  if (fd_ < 0) return EBADF;
  // The close's error (a write the file system could not keep) is checked before the file gets
  // its name; the duplicate keeps the lock until after the rename.
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int error = errno;
    discard();
    return error;
  }
  if (unnamed_) {
    const std::string proc = "/proc/self/fd/" + std::to_string(lock_fd_);
    for (int attempt = 0; unnamed_; ++attempt) {
      std::string temporary = temporary_name(final_name_);
      const int slot = register_temporary(temporary.c_str());
      if (slot < 0 || attempt == kMaxAttempts) {
        forget_temporary(slot);
        discard();
        return slot < 0 ? EMFILE : EEXIST;
      }
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        slot_ = slot;
        temporary_ = std::move(temporary);
        unnamed_ = false;
        break;
      }
      const int error = errno;
      forget_temporary(slot);
      if (error != EEXIST) {
        discard();
        return error;
      }
    }
  }
  if (::rename(temporary_.c_str(), final_name_.c_str()) != 0) {
    const int error = errno;
    discard();
    return error;
  }
  forget_temporary(std::exchange(slot_, -1));
  temporary_.clear();
  close_all();
  return 0;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());  // while the lock is held, so no sweep meets it
    forget_temporary(std::exchange(slot_, -1));
    temporary_.clear();
  }
  close_all();
}

void OutputFile::close_all() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  unnamed_ = false;
}

std::string OutputFile::error_text(int error) const {
  if (error == kNotRegular) return std::string("it is ") + refused_kind_ + ", not a regular file";
  return std::strerror(error);
}

}  // namespace tapsift::platform
