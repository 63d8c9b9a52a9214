#include "kernels/block_reorder.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/error.hpp"

namespace tapsift::kernels {
namespace {

template <class T>
inline T byte_swapped(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}

// One file element as an array element.
template <class Src, class Dst, bool Swap>
inline Dst convert(Src v) {
  if constexpr (Swap) v = byte_swapped(v);
  return static_cast<Dst>(v);
}

#if defined(__SSE2__)
template <bool Swap>
inline __m128i maybe_swapped(__m128i v) {
  if constexpr (Swap) return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

// Transposes the 8-by-8 block of 16-bit elements at `in` (rows `m` apart) into `out` (columns
// `ld` apart).
template <bool Swap>
inline void transpose_8x8_u16(const std::uint16_t* in, std::size_t m, std::uint16_t* out,
                              std::size_t ld) {
  auto load = [&](std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * m));
  };
  const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  const __m128i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
  const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  auto store = [&](std::size_t c, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * ld), maybe_swapped<Swap>(v));
  };
  store(0, _mm_unpacklo_epi64(b0, b4));
  store(1, _mm_unpackhi_epi64(b0, b4));
  store(2, _mm_unpacklo_epi64(b1, b5));
  store(3, _mm_unpackhi_epi64(b1, b5));
  store(4, _mm_unpacklo_epi64(b2, b6));
  store(5, _mm_unpackhi_epi64(b2, b6));
  store(6, _mm_unpacklo_epi64(b3, b7));
  store(7, _mm_unpackhi_epi64(b3, b7));
}

template <bool Swap>
inline __m128i maybe_swapped_32(__m128i v) {
  if constexpr (Swap) {
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);  // the halves of each element
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  }
  return v;
}

// Transposes the 4-by-4 block of 32-bit elements at `in` (rows `m` apart) into `out` (columns
// `ld` apart).
template <bool Swap>
inline void transpose_4x4_u32(const std::uint32_t* in, std::size_t m, std::uint32_t* out,
                              std::size_t ld) {
  auto load = [&](std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * m));
  };
  const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  const __m128i a0 = _mm_unpacklo_epi32(r0, r1), a1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i a2 = _mm_unpackhi_epi32(r0, r1), a3 = _mm_unpackhi_epi32(r2, r3);
  auto store = [&](std::size_t c, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * ld), maybe_swapped_32<Swap>(v));
  };
  store(0, _mm_unpacklo_epi64(a0, a1));
  store(1, _mm_unpackhi_epi64(a0, a1));
  store(2, _mm_unpacklo_epi64(a2, a3));
  store(3, _mm_unpackhi_epi64(a2, a3));
}

// The vector transpose of elements of type T: B-by-B blocks through `transpose`.
template <class T>
struct VectorTranspose;
template <>
struct VectorTranspose<std::uint16_t> {
  static constexpr std::size_t kB = 8;
  template <bool Swap>
  static void block(const std::uint16_t* in, std::size_t m, std::uint16_t* out, std::size_t ld) {
    transpose_8x8_u16<Swap>(in, m, out, ld);
  }
};
template <>
struct VectorTranspose<std::uint32_t> {
  static constexpr std::size_t kB = 4;
  template <bool Swap>
  static void block(const std::uint32_t* in, std::size_t m, std::uint32_t* out, std::size_t ld) {
    transpose_4x4_u32<Swap>(in, m, out, ld);
  }
};
#endif

// Tiles of 64 by 64 pass through a local buffer, so the block is read row-wise and the result
// written in runs of whole cache lines; 16-bit elements go 8 by 8 and 32-bit ones 4 by 4
// through vector shuffles.
template <class Src, class Dst, bool Swap>
void reorder_2d_typed(const Src* src, std::size_t n, std::size_t m, Dst* dst, std::size_t ld,
                      std::size_t j_begin, std::size_t j_end) {
  // `m` is the distance between the block's rows in `src`: the block may be part of a wider one.
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Src, Dst> &&
                (std::is_same_v<Src, std::uint16_t> || std::is_same_v<Src, std::uint32_t>)) {
    using V = VectorTranspose<Src>;
    constexpr std::size_t kB = V::kB;
    // Whole B-by-B blocks with vector shuffles; the edges element by element below.
    const std::size_t nb = n / kB * kB;
    const std::size_t jb = j_begin + (j_end - j_begin) / kB * kB;
    // B columns at a time down all the rows: the blocks that follow each other write the next
    // 16 bytes of the same B lines of the result, so that each line is whole soon after its
    // first store (16-bit elements on 128 rows by 4096 columns: 40% less time than across the
    // row).
    for (std::size_t j = j_begin; j < jb; j += kB) {
      for (std::size_t k = 0; k < nb; k += kB) {
        V::template block<Swap>(src + k * m + j, m, dst + j * ld + k, ld);
      }
    }
    // The last columns short of a whole block: one more block that ends with them, over
    // columns this call writes anyway (those it has written get the same elements again).
    const bool overlap = jb < j_end && j_end - j_begin >= kB;
    if (overlap) {
      for (std::size_t k = 0; k < nb; k += kB) {
        V::template block<Swap>(src + k * m + (j_end - kB), m, dst + (j_end - kB) * ld + k, ld);
      }
    }
    for (std::size_t j = j_begin; j < j_end; ++j) {
      const std::size_t k_from = j < jb || overlap ? nb : 0;
      for (std::size_t k = k_from; k < n; ++k) {
        dst[j * ld + k] = convert<Src, Dst, Swap>(src[k * m + j]);
      }
    }
    return;
  }
#endif
  constexpr std::size_t kJ = 64, kK = 64;
  Dst local[kJ * kK];
  for (std::size_t k0 = 0; k0 < n; k0 += kK) {
    const std::size_t kn = std::min(kK, n - k0);
    for (std::size_t j0 = j_begin; j0 < j_end; j0 += kJ) {
      const std::size_t jn = std::min(kJ, j_end - j0);
      for (std::size_t k = 0; k < kn; ++k) {
        const Src* in = src + (k0 + k) * m + j0;
        for (std::size_t j = 0; j < jn; ++j) local[j * kK + k] = convert<Src, Dst, Swap>(in[j]);
      }
      for (std::size_t j = 0; j < jn; ++j) {
        std::memcpy(dst + (j0 + j) * ld + k0, local + j * kK, kn * sizeof(Dst));
      }
    }
  }
}

template <class Src, class Dst, bool Swap>
void reorder_nd_typed(const Src* src, const std::vector<std::size_t>& ext,
                      const std::vector<std::size_t>& stride, Dst* dst) {
  const std::size_t r = ext.size();
  const std::size_t last = ext[r - 1];
  const std::size_t last_stride = stride[r - 1];
  std::vector<std::size_t> idx(r, 0);
  std::size_t offset = 0;
  while (true) {
    Dst* out = dst + offset;
    for (std::size_t i = 0; i < last; ++i) out[i * last_stride] = convert<Src, Dst, Swap>(src[i]);
    src += last;
    // Advance the odometer over all dimensions but the last.
    std::size_t d = r - 1;
    while (d > 0) {
      --d;
      ++idx[d];
      offset += stride[d];
      if (idx[d] < ext[d]) break;
      offset -= idx[d] * stride[d];
      idx[d] = 0;
      if (d == 0) return;
    }
    if (r == 1) return;
  }
}

// `src` and `dst` never overlap. Runs of a fixed length let the compiler turn the loop into
// vector instructions without a check for overlap.
template <class Src, class Dst, bool Swap>
void convert_run_typed(const Src* __restrict src, std::size_t n, Dst* __restrict dst) {
  constexpr std::size_t kRun = 64 / sizeof(Dst);
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (Swap && sizeof(Src) == 4 && sizeof(Dst) == 4) {
    for (; i + 4 <= n; i += 4) {  // four elements at a time
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), maybe_swapped_32<true>(v));
    }
  }
#endif
  for (; i + kRun <= n; i += kRun) {
    for (std::size_t k = 0; k < kRun; ++k) dst[i + k] = convert<Src, Dst, Swap>(src[i + k]);
  }
  for (; i < n; ++i) dst[i] = convert<Src, Dst, Swap>(src[i]);
}

// Calls f(Src{}, Dst{}, std::bool_constant<Swap>{}) with the element types of `layout`.
template <class F>
void visit_layout(ElementLayout layout, F&& f) {
  auto with_swap = [&](auto src, auto dst) {
    if (layout.swap_bytes) {
      f(src, dst, std::true_type{});
    } else {
      f(src, dst, std::false_type{});
    }
  };
  const std::size_t in = layout.file_size, out = layout.array_size;
  if (in == 1 && out == 2) return with_swap(std::uint8_t{}, std::uint16_t{});
  if (in != out)
    rt::raise("No reorder from elements of " + std::to_string(in) + " bytes to " +
              std::to_string(out) + ".");
  switch (in) {
    case 1:
      return with_swap(std::uint8_t{}, std::uint8_t{});
    case 2:
      return with_swap(std::uint16_t{}, std::uint16_t{});
    case 4:
      return with_swap(std::uint32_t{}, std::uint32_t{});
    case 8:
      return with_swap(std::uint64_t{}, std::uint64_t{});
    default:
      rt::raise("No reorder of elements of " + std::to_string(in) + " bytes.");
  }
}

}  // namespace

ElementLayout library_layout(rt::ClassId cls) {
  if (cls == rt::ClassId::kChar) return {1, 2, false};
  const std::size_t size = rt::element_size(cls);
  return {size, size, false};
}

void reorder_2d(const void* src, std::size_t n, std::size_t m, void* dst, std::size_t ld,
                std::size_t j_begin, std::size_t j_end, ElementLayout layout) {
  reorder_2d_strided(src, n, m, dst, ld, j_begin, j_end, layout);
}

void reorder_2d_strided(const void* src, std::size_t n, std::size_t src_ld, void* dst,
                        std::size_t ld, std::size_t j_begin, std::size_t j_end,
                        ElementLayout layout) {
  visit_layout(layout, [&](auto s, auto d, auto swap) {
    using Src = decltype(s);
    using Dst = decltype(d);
    reorder_2d_typed<Src, Dst, decltype(swap)::value>(static_cast<const Src*>(src), n, src_ld,
                                                      static_cast<Dst*>(dst), ld, j_begin, j_end);
  });
}

void reorder_nd(const void* src, const std::vector<std::size_t>& ext,
                const std::vector<std::size_t>& stride, void* dst, ElementLayout layout) {
  visit_layout(layout, [&](auto s, auto d, auto swap) {
    using Src = decltype(s);
    using Dst = decltype(d);
    reorder_nd_typed<Src, Dst, decltype(swap)::value>(static_cast<const Src*>(src), ext, stride,
                                                      static_cast<Dst*>(dst));
  });
}

void convert_run(const void* src, std::size_t n, void* dst, ElementLayout layout) {
  if (layout.file_size == layout.array_size && !layout.swap_bytes) {
    std::memcpy(dst, src, n * layout.file_size);
    return;
  }
  visit_layout(layout, [&](auto s, auto d, auto swap) {
    using Src = decltype(s);
    using Dst = decltype(d);
    convert_run_typed<Src, Dst, decltype(swap)::value>(static_cast<const Src*>(src), n,
                                                       static_cast<Dst*>(dst));
  });
}

}  // namespace tapsift::kernels
