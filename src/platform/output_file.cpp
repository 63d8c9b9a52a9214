/*
 * Writes go to a temporary file beside the target, which a rename then puts in place in one step.
 * Opening resolves symbolic links first, so the rename replaces the file behind them, and enters
 * the temporary in the interrupt table before creating it. An empty temporary name marks a file
 * written directly, which both commit and discard then merely close. Failures come back as errno
 * values.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/interrupts.hpp"

namespace tapsift::platform {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own bound on a chain of symbolic links
constexpr int kMaxAttempts = 100;

// Keeps the slash, so that a name can be appended as is: "a/b" gives "a/", and "b" gives an empty
// string, meaning the current directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file `name` leads to, symbolic links followed, even when the last link dangles.
// Returns 0 and fills `target` (and `st` when `exists`), or the error met on the way.
int follow_links(const std::string& name, std::string& target, struct stat& st, bool& exists) {
  target = name;
  for (int hops = 0;; ++hops) {
    if (::lstat(target.c_str(), &st) != 0) {
      // A missing file is no error here: `target` then names the file to be created.
      if (errno != ENOENT) return errno;
      exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    if (hops == kMaxLinks) return ELOOP;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0) return errno;
    // readlink cuts a long target without saying so, so a full buffer may hold only part of it.
    if (static_cast<std::size_t>(n) == sizeof link) return ENAMETOOLONG;
    const std::string to(link, static_cast<std::size_t>(n));
    // A relative link counts from the directory that holds the link: "/a/b" leading to "c" gives
    // "/a/c".
    target = to.front() == '/' ? to : directory_of(target) + to;
  }
}

// A name beside `final_name` that no other process uses: it holds this process's id.
std::string temporary_name(const std::string& final_name) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix =
      "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  const std::string dir = directory_of(final_name);
  std::string base = final_name.substr(dir.size());
  // Only the base is shortened, since the suffix makes the name unique: with NAME_MAX 255 and an
  // 11-byte suffix, 244 bytes of it stay.
  if (base.size() + suffix.size() > NAME_MAX) base.resize(NAME_MAX - suffix.size());
  return dir + base + suffix;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      temporary_(std::move(other.temporary_)),
      final_name_(std::move(other.final_name_)) {
  // A moved-from string may keep its text, and the source's destructor would then unlink the file
  // now owned here.
  other.temporary_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    slot_ = std::exchange(other.slot_, -1);
    temporary_ = std::move(other.temporary_);
    other.temporary_.clear();
    final_name_ = std::move(other.final_name_);
  }
  return *this;
}

int OutputFile::open(const std::string& name, bool read_write) {
  discard();
  const int access = read_write ? O_RDWR : O_WRONLY;
  struct stat st {};
  bool exists = false;
  if (name.empty()) return ENOENT;
  if (int error = follow_links(name, final_name_, st, exists); error != 0) return error;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(final_name_.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      return fd_ < 0 ? errno : 0;
    }
    // The rename needs write permission on the directory only, so without this check a read-only
    // file would be replaced.
    if (::faccessat(AT_FDCWD, final_name_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string temporary = temporary_name(final_name_);
    // Registered before the file exists, so that no interrupt can fall between its creation and
    // its entry in the table.
    const int slot = register_temporary(temporary.c_str());
    if (slot < 0) return temporary.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE;
    const int fd = ::open(temporary.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      slot_ = slot;
      temporary_ = std::move(temporary);
      return 0;
    }
    const int error = errno;
    forget_temporary(slot);
    if (error != EEXIST) return error;  // EEXIST: a leftover of an earlier process of this id
  }
  return EEXIST;
}

int OutputFile::commit() {
  if (fd_ < 0) return EBADF;
  // The descriptor is given up even when close fails, so a later discard cannot close a reused
  // number.
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int error = errno;
    remove_temporary();
    return error;
  }
  if (temporary_.empty()) return 0;
  if (::rename(temporary_.c_str(), final_name_.c_str()) != 0) {
    const int error = errno;
    remove_temporary();
    return error;
  }
  // The slot is held until the rename is done; an interrupt before that still removes the
  // temporary.
  forget_temporary(std::exchange(slot_, -1));
  temporary_.clear();
  return 0;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  remove_temporary();
}

void OutputFile::remove_temporary() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  forget_temporary(std::exchange(slot_, -1));
  temporary_.clear();
}

}  // namespace tapsift::platform
