#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/direct_read.hpp"

namespace tapsift::platform {

// `bytes` bytes of fresh private memory, 2 MB-aligned and backed by huge pages where the system
// gives them (fewer page faults for a large array), freed with the last pointer; nullptr when the
// memory cannot be had.
std::shared_ptr<std::byte[]> allocate_huge_pages(std::size_t bytes);

// Makes `read` in this process: opens `file` again (without blocking), makes sure it is still
// the very file the read was planned on (a regular file of the same device and inode, holding
// every unit of the layout), and reads the block into fresh memory (allocate_huge_pages) of
// `bytes` bytes, the block's elements in column order. The descriptor is closed before the call
// returns or raises. Raises read.fail followed by the reason when the file cannot be opened, is
// no longer that file, or its read fails; "Out of memory: could not allocate N bytes." when the
// memory cannot be had.
std::shared_ptr<std::byte[]> read_deferred(const std::string& file,
                                           const platform::DeferredRead& read, std::size_t bytes);

}  // namespace tapsift::platform
