/*
 * Turns the kernel's file calls into values that carry their own error: a count, a descriptor or
 * -errno, or a status with its error filled in. On top of that interface, pread_all and the two
 * write functions loop until every byte is moved, retry -EINTR and give back 0 or a positive
 * errno. They take the interface as a parameter, so the same loops run over the real calls or over
 * a substitute.
 */
#include "files/system_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tapsift::platform {

namespace {

// The header gives the value as a plain number without including fcntl.h; the build stops here if
// the system's own value differs.
static_assert(SystemCalls::kCurrentDirectory == AT_FDCWD);

// Pieces of at most 1 MB: the kernel's copy of each into the page cache then stays in cache.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.exists = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.regular = S_ISREG(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  s.link = S_ISLNK(st.st_mode);
  // Seconds are widened to 64 bits before they are multiplied; 1 s and 5 ns give 1000000005.
  s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  // Only a regular file is given a size here, and only the other types are given a kind.
  if (s.regular) {
    s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  } else if (s.directory) {
    s.kind = "a directory";
  } else if (s.link) {
    s.kind = "a symbolic link";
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

// Reads errno, so it must take the call's value directly, with nothing run in between: -1 with
// errno ENOENT gives -ENOENT, while 0 or a descriptor passes through unchanged.
int result(int r) { return r < 0 ? -errno : r; }

FileStatus failed_status() {
  FileStatus s;
  s.error = errno;
  return s;
}

class RealSystemCalls final : public SystemCalls {
 public:
  std::int64_t pread(int fd, void* buffer, std::size_t bytes, std::uint64_t offset) override {
    const ssize_t n = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }
  std::int64_t write(int fd, const void* data, std::size_t bytes) override {
    const ssize_t n = ::write(fd, data, bytes);
    return n < 0 ? -errno : n;
  }
  std::int64_t pwrite(int fd, const void* data, std::size_t bytes, std::uint64_t offset) override {
    const ssize_t n = ::pwrite(fd, data, bytes, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }
  FileStatus fstat(int fd) override {
    struct stat st {};
    if (fd < 0) return FileStatus{.error = EBADF};
    if (::fstat(fd, &st) != 0) return failed_status();
    return status_of(st);
  }
  FileStatus stat(const std::string& name) override {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return failed_status();
    return status_of(st);
  }
  std::int64_t read(int fd, void* buffer, std::size_t bytes) override {
    const ssize_t n = ::read(fd, buffer, bytes);
    return n < 0 ? -errno : n;
  }
  int openat(int dir_fd, const std::string& name, int flags, unsigned mode) override {
    return result(::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode)));
  }
  int close(int fd) override { return result(::close(fd)); }
  // The 0 is the lowest number the copy may take. The copy is closed on exec, which a plain dup
  // would not arrange.
  int duplicate(int fd) override { return result(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
  FileStatus lstatat(int dir_fd, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed_status();
    return status_of(st);
  }
  int may_write(const std::string& name) override {
    // AT_EACCESS asks for the effective user and group, the ones an open would be judged by;
    // without it the real ones count.
    return result(::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS));
  }
  int rename(const std::string& from, const std::string& to) override {
    return result(::rename(from.c_str(), to.c_str()));
  }
  int linkat(int fd, const std::string& name) override {
    // The entry is a symbolic link to the open file, so AT_SYMLINK_FOLLOW is needed to link the
    // file and not the entry. Descriptor 7 gives /proc/self/fd/7.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return result(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW));
  }
  int unlinkat(int dir_fd, const std::string& name) override {
    return result(::unlinkat(dir_fd, name.c_str(), 0));
  }
  int flock(int fd, int operation) override { return result(::flock(fd, operation)); }
  std::optional<std::vector<std::string>> read_directory(int dir_fd) override {
    // A listing of its own, so the caller's descriptor stays open and at its place.
    const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::nullopt;
    // On success the listing owns `own` and closedir closes it; only when this fails must it be
    // closed by hand.
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
      ::close(own);
      return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir gives null both at the end and on failure but leaves errno alone at the end, so
    // errno is cleared here to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    // Taken before closedir, which may set errno itself.
    const bool failed = errno != 0;
    ::closedir(listing);
    if (failed) return std::nullopt;
    return names;
  }
};

}  // namespace

SystemCalls& system_calls() {
  // Built at the first call, and once even when several threads arrive together.
  static RealSystemCalls calls;
  return calls;
}

int pread_all(SystemCalls& sys, int fd, void* buffer, std::size_t bytes, std::uint64_t offset) {
  auto* next = static_cast<std::byte*>(buffer);
  while (bytes > 0) {
    const std::int64_t n = sys.pread(fd, next, bytes, offset);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return ENODATA;
    // Counting no more than was asked for keeps `bytes` from wrapping below zero. With 32 bytes
    // wanted at offset 4, a read of 5 leaves 27 wanted at offset 9.
    const auto got = static_cast<std::size_t>(std::min<std::int64_t>(n, bytes));
    next += got;
    bytes -= got;
    offset += got;
  }
  return 0;
}

namespace {

// Writes all `bytes` bytes at `data` by `write_piece(piece, size, done)`, which writes at most
// `size` bytes of `piece` (the `done` bytes before it are written) and gives the count or -errno,
// in pieces of at most kWritePiece, going on after EINTR and short writes.
template <class WritePiece>
int write_pieces(const void* data, std::size_t bytes, WritePiece write_piece) {
  const char* next = static_cast<const char*>(data);
  std::uint64_t done = 0;
  while (bytes > 0) {
    // 2.5 MB goes out as 1 MB, 1 MB and 0.5 MB when no write is short; after a short write the
    // next piece starts at the first byte not taken.
    const std::int64_t n = write_piece(next, std::min(bytes, kWritePiece), done);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    // Going on after a zero count could repeat the same write forever.
    if (n == 0) return EIO;
    const auto put = static_cast<std::size_t>(std::min<std::int64_t>(n, bytes));
    next += put;
    bytes -= put;
    done += put;
  }
  return 0;
}

}  // namespace

int write_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes) {
  return write_pieces(data, bytes, [&](const char* piece, std::size_t size, std::uint64_t) {
    return sys.write(fd, piece, size);
  });
}

int pwrite_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes,
               std::uint64_t offset) {
  return write_pieces(data, bytes, [&](const char* piece, std::size_t size, std::uint64_t done) {
    // pwrite does not move the descriptor's position, so each piece's place is worked out: offset
    // 100 with 1048576 bytes done gives 1048676.
    return sys.pwrite(fd, piece, size, offset + done);
  });
}

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int open_unnamed_file(SystemCalls& sys, const std::string& dir) {
  // An empty name would fail with ENOENT, so "." stands in for it. O_EXCL is left out, which lets
  // linkat name the file later.
  return sys.open(dir.empty() ? "." : dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
}

std::optional<std::string> read_small_file(SystemCalls& sys, const std::string& name,
                                           std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = sys.open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char piece[4096];
  while (text.size() < limit) {
    // The request shrinks near the limit: with a limit of 5000, a full first read of 4096 is
    // followed by one of at most 904.
    const std::int64_t n = sys.read(fd, piece, std::min(sizeof piece, limit - text.size()));
    if (n == -EINTR) continue;
    if (n < 0) {
      sys.close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  sys.close(fd);
  return text;
}

}  // namespace tapsift::platform
