#include "files/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "files/temporaries.hpp"

namespace tapsift::platform {

namespace {

constexpr int kMaxAttempts = 100;
constexpr std::string_view kMark = ".tapsift-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// ".tapsift-" + 16 hex digits + ".tmp"
constexpr std::size_t kMarkedSuffix = kMark.size() + kRandomDigits + kTemporaryEnd.size();

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The final name's last component cut so that it and `suffix` fit in one directory entry.
std::string_view temporary_stem(std::string_view base, std::size_t suffix_size) {
  return base.size() + suffix_size > NAME_MAX ? base.substr(0, NAME_MAX - suffix_size) : base;
}

// 64 bits that differ from call to call and from process to process: a counter mixed (splitmix64)
// with a seed taken once from the system's random source, the process id and the clock.
std::uint64_t next_random() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
    return drawn ^ (std::uint64_t(::getpid()) << 40) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Removes the temporary `entry` of the directory `dir_fd` when no process holds it: when its lock
// can be taken. Anything but a regular file is left alone, and nothing is opened that could block.
void remove_if_abandoned(SystemCalls& sys, int dir_fd, const std::string& entry) {
  const FileStatus by_name = sys.lstatat(dir_fd, entry);
  if (!by_name.exists || !by_name.regular) return;
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // An exclusive lock over NFS needs a descriptor open for writing.
  int fd = sys.openat(dir_fd, entry, O_RDWR | kFlags, 0);
  if (fd < 0) fd = sys.openat(dir_fd, entry, O_RDONLY | kFlags, 0);
  if (fd < 0) return;
  const FileStatus open_file = sys.fstat(fd);
  if (open_file.regular && same_file(open_file, by_name) && sys.flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Only a holder of the lock removes a temporary and its owner is gone, so the name cannot
    // have been given to another file since it was opened; checked all the same.
    if (same_file(sys.lstatat(dir_fd, entry), open_file)) sys.unlinkat(dir_fd, entry);
  }
  sys.close(fd);
}

// Removes the temporaries of `final_name` that carry the mark and were left by runs that are
// gone. Those this process holds are left alone (over NFS, where flock is a byte-range lock of
// the process, this process could take its own).
void sweep_temporaries(SystemCalls& sys, const std::string& final_name) {
  const std::string dir = directory_of(final_name);
  const std::string_view base = std::string_view(final_name).substr(dir.size());
  if (base.empty()) return;
  const int dir_fd = sys.open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  if (const auto entries = sys.read_directory(dir_fd)) {
    for (const std::string& entry : *entries) {
      if (is_marked_temporary(entry, base) && !is_registered_temporary((dir + entry).c_str())) {
        remove_if_abandoned(sys, dir_fd, entry);
      }
    }
  }
  sys.close(dir_fd);
}

}  // namespace

std::string name_beside(const std::string& final_name, std::string_view suffix) {
  const std::string dir = directory_of(final_name);
  return dir +
         std::string(
             temporary_stem(std::string_view(final_name).substr(dir.size()), suffix.size())) +
         std::string(suffix);
}

std::string marked_temporary_name(const std::string& final_name, std::uint64_t random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix(kMark);
  for (int shift = 60; shift >= 0; shift -= 4) suffix += kHex[(random >> shift) & 0xF];
  suffix += kTemporaryEnd;
  return name_beside(final_name, suffix);
}

bool is_marked_temporary(std::string_view entry, std::string_view base) {
  if (entry.size() < kMarkedSuffix || !entry.ends_with(kTemporaryEnd)) return false;
  const std::string_view stem = entry.substr(0, entry.size() - kMarkedSuffix);
  const std::string_view mark = entry.substr(stem.size(), kMark.size());
  const std::string_view random = entry.substr(stem.size() + kMark.size(), kRandomDigits);
  return mark == kMark && all_hex(random) && stem == temporary_stem(base, kMarkedSuffix);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : sys_(other.sys_),
      temporary_kind_(other.temporary_kind_),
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
    sys_ = other.sys_;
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
  const FileStatus at_name = sys_->lstat(name);
  if (at_name.exists) {
    if (at_name.directory) return EISDIR;
    if (at_name.regular) {
      if (const int error = sys_->may_write(name); error != 0) return -error;
    } else if (!at_name.link) {
      refused_kind_ = at_name.kind;
      return kNotRegular;
    }
  } else if (at_name.error != ENOENT) {
    return at_name.error;
  }
  final_name_ = name;
  if (marked_temporary_name(name, 0).size() >= PATH_MAX) return ENAMETOOLONG;
  sweep_temporaries(*sys_, name);
  const int error = create_temporary(directory_of(name), read_write ? O_RDWR : O_WRONLY);
  if (error != 0) discard();
  return error;
}

int OutputFile::create_temporary(const std::string& dir, int access) {
  if (temporary_kind_ == Temporary::kUnnamedWhereAllowed) {
    const int fd = sys_->open(dir.empty() ? "." : dir, access | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The file is named later through its descriptor's entry under /proc; without one it
      // cannot be, and a named temporary is made instead.
      const FileStatus by_proc = sys_->stat("/proc/self/fd/" + std::to_string(fd));
      if (same_file(by_proc, sys_->fstat(fd)) && sys_->flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        unnamed_ = true;
        lock_fd_ = sys_->duplicate(fd);
        return lock_fd_ < 0 ? -std::exchange(lock_fd_, -1) : 0;
      }
      sys_->close(fd);
    }
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string temporary = marked_temporary_name(final_name_, next_random());
    const int slot = register_temporary(temporary.c_str());
    if (slot < 0) return EMFILE;
    const int fd = sys_->open(temporary, access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      forget_temporary(slot);
      if (fd != -EEXIST) return -fd;
      continue;
    }
    if (sys_->flock(fd, LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
      // A sweep took the new file for a leftover between its creation and the lock; the sweep
      // removes it. Another name is tried. (Where the file system has no locks at all, the
      // temporary goes unlocked: no sweep can take its lock either.)
      sys_->close(fd);
      forget_temporary(slot);
      continue;
    }
    fd_ = fd;
    slot_ = slot;
    temporary_ = std::move(temporary);
    lock_fd_ = sys_->duplicate(fd);
    return lock_fd_ < 0 ? -std::exchange(lock_fd_, -1) : 0;
  }
  return EEXIST;
}

int OutputFile::commit() {
  if (fd_ < 0) return EBADF;
  // The close's error (a write the file system could not keep) is checked before the file gets
  // its name; the duplicate keeps the lock until after the rename.
  if (const int error = sys_->close(std::exchange(fd_, -1)); error != 0) {
    discard();
    return -error;
  }
  for (int attempt = 0; unnamed_; ++attempt) {
    std::string temporary = marked_temporary_name(final_name_, next_random());
    const int slot = register_temporary(temporary.c_str());
    if (slot < 0 || attempt == kMaxAttempts) {
      forget_temporary(slot);
      discard();
      return slot < 0 ? EMFILE : EEXIST;
    }
    const int error = sys_->linkat(lock_fd_, temporary);
    if (error == 0) {
      slot_ = slot;
      temporary_ = std::move(temporary);
      unnamed_ = false;
      break;
    }
    forget_temporary(slot);
    if (error != -EEXIST) {
      discard();
      return -error;
    }
  }
  if (const int error = sys_->rename(temporary_, final_name_); error != 0) {
    discard();
    return -error;
  }
  forget_temporary(std::exchange(slot_, -1));
  temporary_.clear();
  close_all();
  return 0;
}

void OutputFile::discard() {
  if (fd_ >= 0) sys_->close(std::exchange(fd_, -1));
  if (!temporary_.empty()) {
    sys_->unlink(temporary_);  // while the lock is held, so no sweep meets it
    forget_temporary(std::exchange(slot_, -1));
    temporary_.clear();
  }
  close_all();
}

void OutputFile::close_all() {
  if (fd_ >= 0) sys_->close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) sys_->close(std::exchange(lock_fd_, -1));
  unnamed_ = false;
}

std::string OutputFile::error_text(int error) const {
  if (error == kNotRegular) return std::string("it is ") + refused_kind_ + ", not a regular file";
  return std::strerror(error);
}

}  // namespace tapsift::platform
