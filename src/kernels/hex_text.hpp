#pragma once

// Pure kernel: the hex text of 16-bit samples. No system call, no thread.

#include <cstddef>
#include <cstdint>

namespace tapsift::kernels {

// Writes the four lowercase hex digits of v + 32768 (0000 .. ffff) for each of v[0 .. n) at
// `dst`, 4 * n bytes in all, with nothing between them; returns the end of the text.
char* put_hex16(const std::int16_t* v, std::size_t n, char* dst);

}  // namespace tapsift::kernels
