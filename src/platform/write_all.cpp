#include "platform/write_all.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tapsift::platform {

namespace {

// Pieces of at most 1 MB: the kernel's copy of each into the page cache then stays in cache.
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

int write_all(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, std::min(size, kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tapsift::platform
