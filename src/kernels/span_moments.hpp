#pragma once

// Pure kernel: the moments of a run of 16-bit samples. No system call, no thread.

#include <cstddef>
#include <cstdint>

namespace tapsift::kernels {

// The smallest and largest of v[0 .. n), their sum and sum of squares (exact), and how many are
// -32768 or 32767 (the limits of the class). n > 0.
struct Moments16 {
  std::int16_t min = 0, max = 0;
  std::int64_t sum = 0;
  std::uint64_t squares = 0;
  std::uint64_t at_limits = 0;
};
Moments16 moments_i16(const std::int16_t* v, std::size_t n);

}  // namespace tapsift::kernels
