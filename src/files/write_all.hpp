#pragma once

#include <cstddef>

namespace tapsift::platform {

// Writes all `size` bytes at `data` to the descriptor `fd`, in pieces of at most 1 MB, going on
// after interrupted and short writes. Returns 0 when everything is written, otherwise the error
// of the write that failed (EIO for a write that took no byte).
int write_all(int fd, const void* data, std::size_t size);

}  // namespace tapsift::platform
