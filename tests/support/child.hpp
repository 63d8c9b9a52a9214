#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tapsift::testing {

// Runs `fn` in a forked child process in which no file may grow beyond `max_file_bytes` (a write
// past it fails with EFBIG: SIGXFSZ is ignored there) and returns the text `fn` returned there,
// or "exception: <what>" for an exception it threw. Nothing `fn` does changes this process.
std::string in_child_with_file_size_limit(std::size_t max_file_bytes,
                                          const std::function<std::string()>& fn);

}  // namespace tapsift::testing
