/*
 * Gives write_all a form that uses the process's real system calls.
 */
#include "files/write_all.hpp"

#include "files/system_calls.hpp"

namespace tapsift::platform {

int write_all(int fd, const void* data, std::size_t size) {
  return write_all(system_calls(), fd, data, size);
}

}  // namespace tapsift::platform
