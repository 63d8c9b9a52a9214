/*
 * Carries out a read that was planned earlier. read_deferred reopens the file, checks that it is
 * still the one the plan describes, and has read_direct fill memory from allocate_huge_pages,
 * which the returned pointer then owns.
 */
#include "platform/deferred_read.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/input_file.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

std::shared_ptr<std::byte[]> allocate_huge_pages(std::size_t bytes) {
  // mmap refuses a length of zero, so an empty request still gets one huge page.
  if (bytes == 0) bytes = 1;
  // Rounding up adds less than one huge page and the mapping one more, so neither sum below can
  // overflow.
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Map one huge page more than needed, then give back the parts before and after the aligned
  // region.
  const std::size_t mapped = length + kHugePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // For 3 MB, length is 4 MB and 6 MB are mapped; a start 1 MB past a boundary gives back 1 MB at
  // each end.
  const std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > at) munmap(p, aligned - at);
  const std::uintptr_t tail = at + mapped - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  auto* base = reinterpret_cast<std::byte*>(aligned);
  // Advice only: without huge pages the memory is the same, in small pages.
  madvise(base, length, MADV_HUGEPAGE);
  return std::shared_ptr<std::byte[]>(base, [length](std::byte* b) { munmap(b, length); });
}

std::shared_ptr<std::byte[]> read_deferred(const std::string& file,
                                           const platform::DeferredRead& read, std::size_t bytes) {
  const InputFile input(file);
  if (!input.is_open()) rt::raise(read.fail + std::strerror(errno));
  const FileStatus status = input.status();
  // The status comes from the open descriptor, so the file checked here is the very one read
  // below, even if the path is replaced meanwhile.
  if (!status.regular || status.device != read.device || status.inode != read.inode ||
      !platform::layout_fits(read.layout, status.size)) {
    rt::raise(read.fail + "the file changed while it was read");
  }
  std::shared_ptr<std::byte[]> data = allocate_huge_pages(bytes);
  if (data == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  platform::read_direct(input.fd(), read.layout, read.start, read.edges, data.get(), read.fail);
  return data;
}

}  // namespace tapsift::platform
