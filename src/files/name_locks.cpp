#include "files/name_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "files/output_file.hpp"
#include "files/temporaries.hpp"

namespace tapsift::platform {

namespace {

constexpr int kMaxAttempts = 100;

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::string lock_file_of(const std::string& name) { return name_beside(name, ".tapsift-lock"); }

std::optional<std::string> NameLocks::lock(const std::vector<std::string>& names) {
  const std::size_t first_new = held_.size();
  for (const std::string& name : names) {
    const std::string lock_file = lock_file_of(name);
    // Long names cut to fit share a lock file: the one this run holds guards them all.
    if (std::any_of(held_.begin(), held_.end(),
                    [&](const Held& held) { return held.lock_file == lock_file; })) {
      continue;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const int fd = sys_.open(
          lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0) break;  // no lock to be had here
      const FileStatus open_file = sys_.fstat(fd);
      const int locked = open_file.regular ? sys_.flock(fd, LOCK_EX | LOCK_NB) : -EINVAL;
      if (locked == -EWOULDBLOCK) {
        sys_.close(fd);
        release_after(first_new);
        return name;
      }
      if (locked != 0) {
        // No locks on this file system (or no regular file at the name): the name stays
        // unlocked, and a lock file made here, which guards nothing, goes.
        if (open_file.regular && open_file.size == 0 &&
            same_file(sys_.lstat(lock_file), open_file)) {
          sys_.unlink(lock_file);
        }
        sys_.close(fd);
        break;
      }
      // The run that held it before may have removed the name since it was opened (and another
      // run made it anew): a lock on a file no longer under the name guards nothing.
      if (same_file(sys_.lstat(lock_file), open_file)) {
        held_.push_back({fd, lock_file, register_temporary(lock_file.c_str())});
        break;
      }
      sys_.close(fd);
    }
  }
  return std::nullopt;
}

void NameLocks::release_after(std::size_t kept) {
  while (held_.size() > kept) {
    const Held& held = held_.back();
    sys_.unlink(held.lock_file);  // under the lock, so no other run's lock file is removed
    forget_temporary(held.slot);
    sys_.close(held.fd);
    held_.pop_back();
  }
}

}  // namespace tapsift::platform
