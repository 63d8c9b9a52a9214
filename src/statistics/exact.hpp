#pragma once

// Pure computation: correctly rounded results of exact integer arithmetic. No system call, no
// thread.

#include <cstdint>

namespace tapsift::statistics {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// An unsigned integer of up to 256 bits, as a sum of squares of 64-bit values is kept.
struct UInt256 {
  UInt128 low = 0, high = 0;
  void add(UInt128 v) {
    low += v;
    if (low < v) ++high;
  }
  void add(const UInt256& v) {
    add(v.low);
    high += v.high;
  }
};

// The double nearest m * s / n (ties to even), s exact, n > 0. A NaN or infinite m gives what
// the double product gives.
double nearest_scaled_quotient(double m, Int128 s, std::uint64_t n);

// The double nearest |m| * sqrt(a / n^2) for a >= 0 of up to 256 bits, n > 0.
double nearest_scaled_root(double m, const UInt256& a, std::uint64_t n);

// The double nearest |m| * sqrt(q / n), q >= 0, n > 0.
double nearest_scaled_rms(double m, const UInt256& q, std::uint64_t n);

// The double nearest |m| * sqrt((n * q - s^2) / n^2): the population standard deviation of n
// values whose sum is s and whose sum of squares is q, scaled by |m|.
double nearest_scaled_std(double m, Int128 s, const UInt256& q, std::uint64_t n);

}  // namespace tapsift::statistics
