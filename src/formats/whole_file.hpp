#pragma once

#include <cstddef>
#include <string>

#include "files/system_calls.hpp"

namespace tapsift::platform {

// Replaces `file_name` with the `size` bytes at `bytes`, written through `sys`; they appear under
// that name only when all are written (see output_file.hpp). A failure raises "Error writing
// <name>: <reason>" and leaves an earlier file of that name as it was.
void write_whole_file(const std::string& file_name, const unsigned char* bytes, std::size_t size,
                      SystemCalls& sys);

}  // namespace tapsift::platform
