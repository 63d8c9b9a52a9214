#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/text_slots.hpp"
#include "runtime/array.hpp"

namespace tapsift {

// The CSV export's text of a value: the exact decimal product of the sample and the multiplier,
// each taken in its shortest decimal form (a float32 sample in the float32's, a double in the
// double's, an integer as it is), without trailing zeros: 1234 x 0.001 is "1.234". Written as a
// plain decimal while the leading digit's power of ten lies in -7 .. 20, else as
// "<d>[.<digits>]e<power>" ("1.5e-9"). A zero product is "0"; a NaN "nan", infinities "inf" and
// "-inf" (any non-finite sample or multiplier: the text of the double product).
class CsvValue {
 public:
  // The multiplier's shortest decimal form is taken once here.
  explicit CsvValue(double multiplier);
  // Appends the text of `sample` to `out`: a double, a float32, a signed or unsigned integer.
  void append(double sample, std::string& out) const;
  void append_float(float sample, std::string& out) const;
  void append_integer(std::int64_t sample, std::string& out) const;
  void append_unsigned(std::uint64_t sample, std::string& out) const;

 private:
  void append_product(bool negative, std::uint64_t mantissa, int exponent, std::string& out) const;
  void append_double_product(double sample, std::string& out) const;

  double multiplier_;
  bool finite_ = true;
  bool negative_ = false;
  std::uint64_t mantissa_ = 0;  // the multiplier is (negative_ ? -1 : 1) * mantissa_ * 10^exponent_
  int exponent_ = 0;
};

// The texts of every value of an 8- or 16-bit integer class, each with the ',' before it, made
// once: a copy per value when a CSV row is written. Slots of a fixed size, the narrowest of 8, 16
// and 32 bytes that holds the longest text, their lengths in a table of their own: for the usual
// texts ("-32.768") the 65,536 slots take 512 KB and stay in a processor's cache with their
// lengths, where 32-byte slots would not.
class CsvTable {
 public:
  // nullopt for a class of more than 16 bits, or when a text does not fit a slot.
  static std::optional<CsvTable> make(rt::ClassId cls, const CsvValue& value);
  // Appends ',' and the texts of row[0 .. n) at `dst` (room for n * longest() + kSlot bytes);
  // the new end. Each copy writes a whole slot and moves on by its text's length.
  template <class T>
  char* put(const T* row, std::size_t n, char* dst) const {
    const unsigned char* lengths = lengths_.data() - first_;
    return with_slot_width<kSlot>(slot_, [&](auto width) {
      return put_slots<width()>(
          row, n, slots_.data(), first_, [lengths](long v, const char*) { return lengths[v]; },
          dst);
    });
  }
  static constexpr std::size_t kSlot = 32;  // the widest slot
  // The longest text, with its ','.
  std::size_t longest() const { return longest_; }

 private:
  long first_ = 0;
  std::size_t longest_ = 0;
  std::size_t slot_ = kSlot;
  std::vector<char> slots_;
  std::vector<unsigned char> lengths_;
};

}  // namespace tapsift
