#pragma once

#include <cstddef>
#include <type_traits>

namespace tapsift {

// The value tables of the text exports (ValueTexts, CsvTable) hold the text of every value of an
// 8- or 16-bit class in a slot of one width, the narrowest of 8, 16, 32 (and 64) bytes that holds
// the longest; a row's texts are copies of whole slots, each moving on by its text's length.

// The narrowest slot width of 8, 16, 32 ... `widest` bytes that holds `bytes`; 0 for none.
constexpr std::size_t slot_width(std::size_t bytes, std::size_t widest) {
  for (std::size_t width = 8; width <= widest; width *= 2) {
    if (bytes <= width) return width;
  }
  return 0;
}

// Calls `f` with std::integral_constant<std::size_t, W> for the slot width W == `width`, one of
// 8, 16, 32 ... kWidest (32 or 64); any other width is taken as kWidest.
template <std::size_t kWidest, class F>
decltype(auto) with_slot_width(std::size_t width, F&& f) {
  static_assert(kWidest == 32 || kWidest == 64);
  if (width == 8) return f(std::integral_constant<std::size_t, 8>{});
  if (width == 16) return f(std::integral_constant<std::size_t, 16>{});
  if constexpr (kWidest == 64) {
    if (width == 32) return f(std::integral_constant<std::size_t, 32>{});
  }
  return f(std::integral_constant<std::size_t, kWidest>{});
}

// Writes the texts of row[0 .. n) at `dst` and returns the new end: slot k of the kWidth-byte
// slots at `slots` holds the text of value first + k (first <= 0, the least value of T);
// `length(v, slot)` is the length of value v's text, in its slot. Each copy writes a whole slot:
// `dst` needs room for kWidth bytes past the end.
template <std::size_t kWidth, class T, class Length>
char* put_slots(const T* row, std::size_t n, const char* slots, long first, Length length,
                char* dst) {
  // A value's slot and length are found from it alone, so the copies of a row overlap in the
  // processor, the next one's place waiting only for an addition.
  const char* base = slots - first * static_cast<long>(kWidth);
  for (std::size_t i = 0; i < n; ++i) {
    const long v = static_cast<long>(row[i]);
    const char* slot = base + v * static_cast<long>(kWidth);
    __builtin_memcpy(dst, slot, kWidth);
    dst += length(v, slot);
  }
  return dst;
}

}  // namespace tapsift
