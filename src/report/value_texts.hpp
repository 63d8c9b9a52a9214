#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "kernels/hex_text.hpp"
#include "processes/threads.hpp"
#include "report/text_slots.hpp"

namespace tapsift {

// The text exports: each value as double, then "%7.3f " of the value times the multiplier
// (ASCII) or "%4.4x" of the value plus 32768 (hex).
enum class TextForm { kAscii, kHex };

// The conversion of one value in `form`, and the number it converts.
const char* value_conversion(TextForm form);
inline double value_number(TextForm form, double value, double multiplier) {
  return form == TextForm::kAscii ? value * multiplier : value + 32768.0;
}

// The text of every value of an 8- or 16-bit integer class in one form, made once by the
// formatting engine, so that writing a value is a copy with the engine's exact bytes. Each text
// sits in a slot of `slot_` bytes whose last byte holds the text's length (unless the texts are
// all of one length). The tables made last (two at most) are kept for the exports that follow in
// the process, and one of them is used again only for the same form, class and multiplier, bit
// for bit. The hex texts of 16-bit signed values are the four digits of the value's
// own bits: a vector kernel makes those, the same bytes, as they are written, with no table.
class ValueTexts {
 public:
  // The texts of every value of T; nullopt when a text is too long for the largest slot (the
  // engine then writes each value itself). The engine's texts, unless kept, are made on a few
  // threads started through `starter` (one that cannot be started is done without).
  template <class T>
  static std::optional<ValueTexts> make(TextForm form, double multiplier,
                                        platform::ThreadStarter& starter) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 2);
    if constexpr (std::is_same_v<T, std::int16_t>) {
      if (form == TextForm::kHex) return hex16();
    }
    return build(form, multiplier, std::numeric_limits<T>::min(), std::size_t{1} << (8 * sizeof(T)),
                 starter);
  }

  // The most bytes put_row writes for a row of `nc` values, its line end and the slack of a
  // slot's copy past the end.
  std::size_t row_bound(std::size_t nc) const { return nc * longest_ + 1 + slot_; }
  // The length of the longest text.
  std::size_t longest() const { return longest_; }

  // Writes the texts of row[0 .. nc) and a line end at `dst`, which has room for row_bound(nc)
  // bytes; returns the end of the text. Bytes past the end may be overwritten.
  template <class T>
  char* put_row(const T* row, std::size_t nc, char* dst) const {
    if constexpr (std::is_same_v<T, std::int16_t>) {
      if (hex16_) {
        dst = kernels::put_hex16(row, nc, dst);
        *dst++ = '\n';
        return dst;
      }
    }
    return with_slot_width<64>(slot_, [&](auto width) { return put<width()>(row, nc, dst); });
  }

 private:
  ValueTexts() = default;
  static std::optional<ValueTexts> build(TextForm form, double multiplier, long first,
                                         std::size_t count, platform::ThreadStarter& starter);
  static std::optional<ValueTexts> fresh(TextForm form, double multiplier, long first,
                                         std::size_t count, platform::ThreadStarter& starter);
  static ValueTexts hex16();

  template <std::size_t W, class T>
  char* put(const T* row, std::size_t nc, char* dst) const {
    const char* slots = slots_->data();
    if (uniform_) {  // every text is longest_ bytes: the copies do not wait for each other
      const std::size_t longest = longest_;
      dst = put_slots<W>(
          row, nc, slots, first_, [longest](long, const char*) { return longest; }, dst);
    } else {
      dst = put_slots<W>(
          row, nc, slots, first_,
          [](long, const char* slot) { return static_cast<unsigned char>(slot[W - 1]); }, dst);
    }
    *dst++ = '\n';
    return dst;
  }

  long first_ = 0;                                  // the value of the first slot
  std::size_t slot_ = 0;                            // bytes per slot: 8, 16, 32 or 64
  std::size_t longest_ = 0;                         // the longest text
  bool uniform_ = false;                            // every text is longest_ bytes long
  bool hex16_ = false;                              // hex of int16: put_hex16, no slots
  std::shared_ptr<const std::vector<char>> slots_;  // shared with the kept tables
};

}  // namespace tapsift
