#pragma once

// Pure kernel: values of any class as the signed 16-bit samples of the binary export, with the
// count of those the samples cannot hold. No system call, no thread.

#include <cstddef>
#include <cstdint>

namespace tapsift::kernels {

// The sample of `v`: 0 for NaN, the nearest of -32768 and 32767 beyond them, else v rounded
// half away from zero.
std::int16_t sample_of(double v);

// dst[i] = sample_of(src[i]) for i < n; returns how many of src[0 .. n) are not whole numbers
// in -32768 .. 32767 (NaN and the infinities among them), whose samples then differ from the
// values. For every arithmetic class of the array run-time; float, double and 32-bit integers
// by vector code.
template <class T>
std::uint64_t to_samples(const T* src, std::size_t n, std::int16_t* dst);

}  // namespace tapsift::kernels
