/*
 * Judges from sizes alone whether a read is plausible. check_read_size compares the claim first
 * with the memory the process may have, then with what the stored bytes can give: their number
 * times the expansion of their compression, plus a fill allowance for chunked data. memory_bound
 * works out the memory figure once, as the smallest of the physical memory and the limits set on
 * the process. A size that cannot be found is the largest 64-bit value, which no claim exceeds.
 */
#include "processes/read_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "processes/control_group.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift::platform {
namespace {

// The most bytes one stored byte can give back under each compression method.
std::uint64_t expansion(Compression method) {
  // Each factor has to be an upper bound: one set too low would refuse a good file. For RLE, 130
  // bytes from 2 make 130 / 2 = 65.
  switch (method) {
    case Compression::kNone:
      return 1;
    case Compression::kRle:
      return 65;  // a run of at most 130 equal bytes costs 2 bytes
    case Compression::kSkippingHuffman:
      return 8;  // a Huffman code has at least one bit per byte
    case Compression::kNbit:
      return 64;  // at least one stored bit per element of 64 bits
    case Compression::kDeflate:
      return 1032;  // zlib's limit for deflate
    default:
      return 4096;  // szip's zero-block coding, and methods unknown
  }
}

const char* method_name(Compression method) {
  switch (method) {
    case Compression::kRle:
      return "RLE";
    case Compression::kSkippingHuffman:
      return "skipping-Huffman";
    case Compression::kNbit:
      return "N-bit";
    case Compression::kDeflate:
      return "deflate";
    case Compression::kSzip:
      return "szip";
    // Covers kOther, so the message speaks of "compressed data"; check_read_size does not ask for
    // the name of kNone.
    default:
      return "compressed";
  }
}

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Tested by division because the product itself would already have wrapped; the test for zero
  // keeps the division defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // Tested before the casts: sysconf gives -1 for what it cannot find, and two of those, cast to
  // unsigned and multiplied, would wrap to a memory of 1 byte.
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

MemoryBound memory_bound_of(std::uint64_t physical, std::optional<std::uint64_t> address_space,
                            std::optional<std::uint64_t> data_size,
                            std::optional<std::uint64_t> control_group) {
  MemoryBound bound{physical, "this machine's memory"};
  const struct {
    std::optional<std::uint64_t> limit;
    const char* what;
  } limits[] = {{address_space, "this process's address-space limit"},
                {data_size, "this process's data-size limit"},
                {control_group, "the memory limit of its control group"}};
  for (const auto& l : limits) {
    // Strictly less, so that an equal limit does not take the name from an earlier one.
    if (l.limit && *l.limit < bound.bytes) bound = {*l.limit, l.what};
  }
  return bound;
}

namespace {

std::optional<std::uint64_t> resource_limit(int resource) {
  rlimit limit{};
  // A limit that cannot be read counts as one that is not set.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

MemoryBound memory_bound() {
  static const MemoryBound bound =
      memory_bound_of(physical_memory(), resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA),
                      control_group_memory_limit(system_calls()));
  return bound;
}

void check_read_size(const std::string& fail, std::uint64_t bytes, const StoredData& data) {
  // Comes before the limits that depend on how the data is stored, so a claim that breaks several
  // is reported as too large for memory.
  if (bytes > data.memory_bytes) {
    rt::raise(fail + "it claims " + std::to_string(bytes) + " bytes, more than " +
              data.memory_what + " (" + rt::format_size(data.memory_bytes) + ").");
  }
  // The reported stored size may exceed the file itself; 9000 bytes reported in a file of 5000
  // count as 5000.
  const std::uint64_t held = std::min(data.stored_bytes, data.file_bytes);
  // With nothing held, any expansion would still give 0, so the fill allowance alone decides,
  // chunked or not.
  if (held == 0) {
    if (bytes > kFillAllowance) {
      rt::raise(fail + "it was never written and claims " + std::to_string(bytes) +
                " bytes of fill values, more than the " + rt::format_size(kFillAllowance) +
                " allowed for them.");
    }
    return;
  }
  const std::uint64_t capacity =
      saturating_mul(held, expansion(data.method)) + (data.chunked ? kFillAllowance : 0);
  if (bytes <= capacity) return;
  const std::string claim = fail + "it claims " + std::to_string(bytes) + " bytes, more than ";
  if (data.method != Compression::kNone) {
    rt::raise(claim + "its " + std::to_string(held) + " stored bytes of " +
              method_name(data.method) + " data can expand to.");
  }
  // Uncompressed data gets here, with two possible reasons. In a file of 5000 bytes, a claim of
  // 6000 is blamed on the file, while a claim of 1001 on 1000 stored bytes is blamed on those.
  if (bytes > data.file_bytes)
    rt::raise(claim + "the file can hold (" + rt::format_size(data.file_bytes) + ").");
  rt::raise(claim + "its " + std::to_string(held) + " stored bytes.");
}

}  // namespace tapsift::platform
