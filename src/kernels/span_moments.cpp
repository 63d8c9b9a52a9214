#include "kernels/span_moments.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace tapsift::kernels {

namespace {

void add_scalar(const std::int16_t* v, std::size_t n, Moments16& m) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int16_t x = v[i];
    m.min = std::min(m.min, x);
    m.max = std::max(m.max, x);
    m.sum += x;
    m.squares += static_cast<std::uint64_t>(static_cast<std::int32_t>(x) * x);
  }
}

// The samples of v[0 .. n) at -32768 or 32767.
std::uint64_t count_limits(const std::int16_t* v, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += (v[i] == -32768) | (v[i] == 32767);
  return count;
}

}  // namespace

Moments16 moments_i16(const std::int16_t* v, std::size_t n) {
  Moments16 m;
  m.min = v[0];
  m.max = v[0];
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 8) {
    __m128i lo = _mm_set1_epi16(v[0]), hi = lo;
    const __m128i ones = _mm_set1_epi16(1), zero = _mm_setzero_si128();
    __m128i squares = zero;  // two 64-bit lanes
    while (i + 8 <= n) {
      // Lanes that cannot overflow for this many steps: pair sums of at most 2^16 in 32 bits.
      const std::size_t steps = std::min<std::size_t>((n - i) / 8, 16384);
      __m128i sum = zero;
      for (std::size_t k = 0; k < steps; ++k, i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        lo = _mm_min_epi16(lo, x);
        hi = _mm_max_epi16(hi, x);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(x, ones));
        // x0^2 + x1^2 <= 2^31: exact as an unsigned 32-bit lane.
        const __m128i sq = _mm_madd_epi16(x, x);
        squares = _mm_add_epi64(squares, _mm_unpacklo_epi32(sq, zero));
        squares = _mm_add_epi64(squares, _mm_unpackhi_epi32(sq, zero));
      }
      alignas(16) std::int32_t sums[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(sums), sum);
      for (std::int32_t s : sums) m.sum += s;
    }
    alignas(16) std::int16_t los[8], his[8];
    alignas(16) std::uint64_t sq[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(los), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(his), hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(sq), squares);
    m.min = *std::min_element(los, los + 8);
    m.max = *std::max_element(his, his + 8);
    m.squares = sq[0] + sq[1];
  }
#endif
  add_scalar(v + i, n - i, m);
  // Samples at the limits are there only when an extreme is one: counted only then.
  if (m.min == -32768 || m.max == 32767) m.at_limits = count_limits(v, n);
  return m;
}

}  // namespace tapsift::kernels
