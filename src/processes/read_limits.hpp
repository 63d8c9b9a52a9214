#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tapsift::platform {

// How a data set's elements are stored in its file.
enum class Compression { kNone, kRle, kSkippingHuffman, kNbit, kDeflate, kSzip, kOther };

// What the file says about the stored bytes of one data set.
struct StoredData {
  std::uint64_t stored_bytes = 0;  // as the file reports them; 0 when nothing is stored
  Compression method = Compression::kNone;
  bool chunked = false;
  std::uint64_t file_bytes = 0;    // size of the whole file (the largest value when unknown)
  std::uint64_t memory_bytes = 0;  // the memory this process may have (memory_bound)
  const char* memory_what = "this machine's memory";  // what sets memory_bytes
};

// Fill values a data set may give beyond what its file stores: for a data set never written and
// for the chunks of a chunked one never written. Nothing in the file backs them, so a damaged
// header cannot make a read ask for more memory than this on their account.
inline constexpr std::uint64_t kFillAllowance = 64'000'000;  // 64 MB

// Refuses, before any memory is asked for, a read of `bytes` bytes of file data that the data
// set's stored bytes cannot give: more than the file for uncompressed data, more than the stored
// bytes can expand to under the compression, more fill values than kFillAllowance where nothing
// is stored, or more than the memory this process may have (data.memory_bytes, set by
// data.memory_what). Raises an Error whose message is `fail` followed
// by the reason; returns when the read is plausible.
void check_read_size(const std::string& fail, std::uint64_t bytes, const StoredData& data);

// The machine's physical memory in bytes (the largest value when it cannot be found).
std::uint64_t physical_memory();

// The most memory this process may have, and what sets it, in the words of a message: "this
// machine's memory", "this process's address-space limit", "this process's data-size limit" or
// "the memory limit of its control group".
struct MemoryBound {
  std::uint64_t bytes = 0;
  const char* what = "";
};
// The smallest of the physical memory, the address-space and data-size limits and the control
// group's limit (each nullopt when not set); the first of equal ones in that order.
MemoryBound memory_bound_of(std::uint64_t physical, std::optional<std::uint64_t> address_space,
                            std::optional<std::uint64_t> data_size,
                            std::optional<std::uint64_t> control_group);
// memory_bound_of for this process: its RLIMIT_AS and RLIMIT_DATA (soft limits) and
// control_group_memory_limit(), as they were at the first call. So a child process forked after
// that call keeps its parent's bound, not the lower data-size limit it may set itself for its
// heap (its arrays live in memory shared with the parent, which that limit does not count).
MemoryBound memory_bound();

// a * b, or the largest value when the product overflows.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace tapsift::platform
