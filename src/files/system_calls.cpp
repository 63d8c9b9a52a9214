#include "files/system_calls.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tapsift::platform {

namespace {

// Pieces of at most 1 MB: the kernel's copy of each into the page cache then stays in cache.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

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
  FileStatus fstat(int fd) override { return descriptor_status(fd); }
  FileStatus stat(const std::string& name) override { return file_status(name); }
};

}  // namespace

SystemCalls& system_calls() {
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
    const auto got = static_cast<std::size_t>(std::min<std::int64_t>(n, bytes));
    next += got;
    bytes -= got;
    offset += got;
  }
  return 0;
}

int write_all(SystemCalls& sys, int fd, const void* data, std::size_t bytes) {
  const char* next = static_cast<const char*>(data);
  while (bytes > 0) {
    const std::int64_t n = sys.write(fd, next, std::min(bytes, kWritePiece));
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;
    const auto put = static_cast<std::size_t>(std::min<std::int64_t>(n, bytes));
    next += put;
    bytes -= put;
  }
  return 0;
}

}  // namespace tapsift::platform
