/*
 * Turns samples into hex digits eight at a time where SSE2 is available, then one at a time for
 * the rest, both loops advancing the same i and dst so that the second starts exactly where the
 * first stopped.
 */
#include "kernels/hex_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tapsift::kernels {

char* put_hex16(const std::int16_t* v, std::size_t n, char* dst) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight values at a time: the offset is the flip of the top bit; each byte's two nibbles
  // become two digits, the high byte's first.
  const __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  // Added only to nibbles above nine: 10 + '0' + 39 is 'a'.
  const __m128i letters = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {
    const __m128i above_nine = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letters);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), above_nine);
  };
  for (; i + 8 <= n; i += 8) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), top);
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));  // high byte first
    // The 16-bit shift drags bits across the byte border; the mask drops them.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), low_nibbles);
    const __m128i low = _mm_and_si128(x, low_nibbles);
    // Interleaving puts each high nibble before its low one: sample 0 becomes 8, 0, 0, 0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), digits(_mm_unpackhi_epi8(high, low)));
    dst += 32;
  }
#endif
  static constexpr char kDigits[] = "0123456789abcdef";
  for (; i < n; ++i) {
    // -1 is 0xffff, and flipping the top bit gives 7fff, the same as adding 32768.
    const auto u = static_cast<std::uint16_t>(static_cast<std::uint16_t>(v[i]) ^ 0x8000u);
    dst[0] = kDigits[u >> 12];
    dst[1] = kDigits[(u >> 8) & 15];
    dst[2] = kDigits[(u >> 4) & 15];
    dst[3] = kDigits[u & 15];
    dst += 4;
  }
  return dst;
}

}  // namespace tapsift::kernels
