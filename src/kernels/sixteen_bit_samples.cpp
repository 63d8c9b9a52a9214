/*
 * Turns arrays of numbers into signed 16-bit samples and counts the values that do not come
 * through unchanged. to_samples picks a path from the element type at compile time: blocks of
 * eight in vector code for float, double and 32-bit integers, plain loops for the rest. The vector
 * paths leave their last n % 8 elements to one_by_one, and the two for reals also redo their
 * misfit lanes through sample_of, so rounding and clamping follow one rule wherever a value falls.
 * No state is kept between calls.
 */
#include "kernels/sixteen_bit_samples.hpp"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tapsift::kernels {
namespace {

// NaN fails the first comparison and each infinity fails one of the two, so they count as misfits
// without a test of their own. 2.5 is in range but floor gives 2, so it is a misfit too.
bool fits(double v) { return v >= -32768.0 && v <= 32767.0 && v == std::floor(v); }

// Samples of values one at a time.
template <class T>
std::uint64_t one_by_one(const T* src, std::size_t n, std::int16_t* dst) {
  std::uint64_t misfits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A 64-bit integer may be rounded here, but only beyond 2^53, far outside the sample range, so
    // neither the count nor the clamped sample changes.
    const double v = static_cast<double>(src[i]);
    misfits += fits(v) ? 0 : 1;
    dst[i] = sample_of(v);
  }
  return misfits;
}

// Four values converted to int32 by truncation, as those of a block of four that lie in range
// and are whole (mask of lanes that are not: `bad`); the lanes of `bad` are made again one by
// one.
std::uint64_t floats(const float* src, std::size_t n, std::int16_t* dst) {
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  std::uint64_t misfits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int bad = 0;
    __m128i t[2];
    for (int h = 0; h < 2; ++h) {
      const __m128 v = _mm_loadu_ps(src + i + 4 * h);
      // Ordered comparisons: NaN is out of range.
      const __m128 in = _mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmple_ps(v, hi));
      // Lanes out of range, NaN included, become 0, so the conversion below meets only values that
      // int32 can hold.
      const __m128 c = _mm_and_ps(v, in);
      t[h] = _mm_cvttps_epi32(c);
      // 2.5 truncates to 2, and 2.0 differs from 2.5, so the lane is not whole. A lane cleared
      // above passes this test as 0, which is why `in` is needed again in the next step.
      const __m128 whole = _mm_cmpeq_ps(_mm_cvtepi32_ps(t[h]), c);
      // Bit k of `bad` stands for src[i + k]: a misfit in lane 1 of the second half sets bit 5.
      // The mask with 0xF drops the high bits that the complement sets.
      bad |= (~_mm_movemask_ps(_mm_and_ps(in, whole)) & 0xF) << (4 * h);
    }
    // All eight lanes are stored first and the bad ones overwritten afterwards, so this order must
    // stay. The repair reads src again after this store, so src and dst must not overlap.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(t[0], t[1]));
    if (bad != 0) {
      misfits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(bad)));
      for (int k = 0; k < 8; ++k) {
        if ((bad >> k) & 1) dst[i + k] = sample_of(src[i + k]);
      }
    }
  }
  return misfits + one_by_one(src + i, n - i, dst + i);
}

std::uint64_t doubles(const double* src, std::size_t n, std::int16_t* dst) {
  const __m128d lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
  std::uint64_t misfits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int bad = 0;
    __m128i t[4];
    for (int q = 0; q < 4; ++q) {
      const __m128d v = _mm_loadu_pd(src + i + 2 * q);
      const __m128d in = _mm_and_pd(_mm_cmpge_pd(v, lo), _mm_cmple_pd(v, hi));
      const __m128d c = _mm_and_pd(v, in);
      t[q] = _mm_cvttpd_epi32(c);  // two int32 in the low half
      const __m128d whole = _mm_cmpeq_pd(_mm_cvtepi32_pd(t[q]), c);
      // A register holds two doubles, so pass q fills bits 2q and 2q + 1; the third pass gives
      // bits 4 and 5.
      bad |= (~_mm_movemask_pd(_mm_and_pd(in, whole)) & 0x3) << (2 * q);
    }
    // Joins the low halves in source order, giving the same two registers of four int32 that the
    // float path packs.
    const __m128i a = _mm_unpacklo_epi64(t[0], t[1]), b = _mm_unpacklo_epi64(t[2], t[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
    if (bad != 0) {
      misfits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(bad)));
      for (int k = 0; k < 8; ++k) {
        if ((bad >> k) & 1) dst[i + k] = sample_of(src[i + k]);
      }
    }
  }
  return misfits + one_by_one(src + i, n - i, dst + i);
}

// 32-bit integers: packed with signed saturation, the misfits counted by comparison.
template <class T>
std::uint64_t int32s(const T* src, std::size_t n, std::int16_t* dst) {
  std::uint64_t misfits = 0;
  std::size_t i = 0;
  const __m128i lo = _mm_set1_epi32(-32768), hi = _mm_set1_epi32(32767);
  for (; i + 8 <= n; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4));
    int bad;
    if constexpr (std::is_signed_v<T>) {
      // The shift binds tighter than the bitwise or, so only the mask of b moves up to bits 4 to
      // 7.
      bad = _mm_movemask_ps(
                _mm_castsi128_ps(_mm_or_si128(_mm_cmplt_epi32(a, lo), _mm_cmpgt_epi32(a, hi)))) |
            _mm_movemask_ps(
                _mm_castsi128_ps(_mm_or_si128(_mm_cmplt_epi32(b, lo), _mm_cmpgt_epi32(b, hi))))
                << 4;
    } else {
      // Above 32767 as unsigned: a sign bit or a bit from 15 to 30 set.
      const __m128i over = _mm_set1_epi32(static_cast<int>(0xFFFF8000u));
      // All ones in the lanes that fit: 32767 has no bit of `over` set, while 32768 has bit 15.
      const __m128i za = _mm_cmpeq_epi32(_mm_and_si128(a, over), _mm_setzero_si128());
      const __m128i zb = _mm_cmpeq_epi32(_mm_and_si128(b, over), _mm_setzero_si128());
      bad = (~_mm_movemask_ps(_mm_castsi128_ps(za)) & 0xF) |
            ((~_mm_movemask_ps(_mm_castsi128_ps(zb)) & 0xF) << 4);
      // As signed, a value above 32767 may read as negative: make those lanes 32767.
      a = _mm_or_si128(_mm_and_si128(za, a), _mm_andnot_si128(za, hi));
      b = _mm_or_si128(_mm_and_si128(zb, b), _mm_andnot_si128(zb, hi));
    }
    // Saturation already agrees with sample_of for whole numbers (100000 gives 32767, -32769 gives
    // -32768), so no lane has to be redone here.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
    misfits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(bad)));
  }
  return misfits + one_by_one(src + i, n - i, dst + i);
}

}  // namespace

std::int16_t sample_of(double v) {
  // NaN has to leave first: it would fail both comparisons below and reach lround, which has no
  // meaningful result for it.
  if (v != v) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  // v now lies strictly between the limits, so rounding can reach them but not pass them: 32766.5
  // gives 32767, and -2.5 gives -3.
  return static_cast<std::int16_t>(std::lround(v));
}

template <class T>
std::uint64_t to_samples(const T* src, std::size_t n, std::int16_t* dst) {
  if constexpr (std::is_same_v<T, float>) {
    return floats(src, n, dst);
  } else if constexpr (std::is_same_v<T, double>) {
    return doubles(src, n, dst);
  } else if constexpr (sizeof(T) == 4 && std::is_integral_v<T>) {
    return int32s(src, n, dst);
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 2 &&
                       (std::is_signed_v<T> || sizeof(T) == 1)) {
    // Every value fits.
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>(src[i]);
    return 0;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    std::uint64_t misfits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      misfits += src[i] > 32767 ? 1 : 0;
      dst[i] = static_cast<std::int16_t>(src[i] > 32767 ? 32767 : src[i]);
    }
    return misfits;
  } else {
    return one_by_one(src, n, dst);
  }
}

// The template body is visible only in this source file, so callers elsewhere can link only
// against the types instantiated here. A new element type needs its own line.
template std::uint64_t to_samples(const float*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const double*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::int8_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::uint8_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::int16_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::uint16_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::int32_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::uint32_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::int64_t*, std::size_t, std::int16_t*);
template std::uint64_t to_samples(const std::uint64_t*, std::size_t, std::int16_t*);

}  // namespace tapsift::kernels
