/*
 * Turns samples into decimal text by multiplying whole numbers instead of doubles. The multiplier
 * once, and then each sample, becomes a mantissa and a power of ten; append_product multiplies the
 * mantissas in 128 bits, adds the powers and places the point. When a factor is not finite, the
 * double product picks the text instead. CsvTable::make runs the integer path once for each value
 * of an 8- or 16-bit class and packs the texts into slots of equal width.
 */
#include "report/csv_texts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace tapsift {

namespace {

struct Decimal {
  bool negative = false;
  std::uint64_t mantissa = 0;  // without trailing zeros (0 for zero)
  int exponent = 0;
};

// Moves trailing zeros into the exponent without changing the value: 1200 with exponent 0 becomes
// 12 with exponent 2. Zero must return early, because it divides by 10 forever and the loop would
// not end.
void strip_zeros(std::uint64_t& mantissa, int& exponent) {
  if (mantissa == 0) {
    exponent = 0;
    return;
  }
  while (mantissa % 10 == 0) mantissa /= 10, ++exponent;
}

// The shortest decimal text of a finite number as std::to_chars gives it, read back as digits
// and a power of ten.
Decimal parse_shortest(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') d.negative = true, ++i;
  int after_point = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (point) ++after_point;
  }
  int power = 0;
  // std::to_chars writes a sign after the 'e', but std::from_chars accepts only '-', so a '+' is
  // stepped over: "1e+20" is read from the '2'.
  if (i < text.size())
    std::from_chars(text.data() + i + 1 + (text[i + 1] == '+'), text.data() + text.size(), power);
  // Each digit after the point lowers the power by one: "1.5e-08" gives mantissa 15 and power -8
  // with one such digit, so the exponent is -9.
  d.exponent = power - after_point;
  strip_zeros(d.mantissa, d.exponent);
  return d;
}

// T selects the std::to_chars overload, so a float gets the fewest digits that read back as that
// float, not the longer ones of its value as a double.
template <class T>
Decimal shortest(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return parse_shortest(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// Writes the decimal digits of `v` to `buffer` (room for 40); their count. A product within 64
// bits (the usual one) takes no 128-bit division.
std::size_t digits_of(unsigned __int128 v, char* buffer) {
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    return static_cast<std::size_t>(
        std::to_chars(buffer, buffer + 40, static_cast<std::uint64_t>(v)).ptr - buffer);
  }
  // The largest power of ten that 64 bits hold, so the remainder has at most 19 digits.
  constexpr std::uint64_t kTen19 = 10000000000000000000ull;
  const auto high = static_cast<std::uint64_t>(v / kTen19);
  const auto low = static_cast<std::uint64_t>(v % kTen19);
  char* p = std::to_chars(buffer, buffer + 40, high).ptr;
  char low_digits[20];
  const auto n =
      static_cast<std::size_t>(std::to_chars(low_digits, low_digits + 20, low).ptr - low_digits);
  // std::to_chars drops the low part's leading zeros, which must come back between the parts: 2 x
  // 10^19 + 5 gives "2" and "5" with 18 zeros between them.
  for (std::size_t k = n; k < 19; ++k) *p++ = '0';
  p = std::copy(low_digits, low_digits + n, p);
  return static_cast<std::size_t>(p - buffer);
}

}  // namespace

CsvValue::CsvValue(double multiplier) : multiplier_(multiplier) {
  finite_ = std::isfinite(multiplier);
  // The mantissa stays 0 here, so the append methods must test finite_ first; append_product would
  // write "0".
  if (!finite_) return;
  const Decimal d = shortest(multiplier);
  negative_ = d.negative;
  mantissa_ = d.mantissa;
  exponent_ = d.exponent;
}

// Takes the cases where a factor has no mantissa; floating-point rules decide: 0 x inf is "nan",
// -1 x inf is "-inf".
void CsvValue::append_double_product(double sample, std::string& out) const {
  const double product = sample * multiplier_;
  if (std::isnan(product)) {
    out += "nan";
  } else if (std::isinf(product)) {
    out += product < 0 ? "-inf" : "inf";
  } else {
    out += "0";  // a finite product of a non-finite factor: only 0 x inf gives NaN, never this
  }
}

void CsvValue::append_product(bool negative, std::uint64_t mantissa, int exponent,
                              std::string& out) const {
  const unsigned __int128 m = static_cast<unsigned __int128>(mantissa) * mantissa_;
  // Leaves before the sign, so that zero never gets a '-', and before the trimming loop, which
  // needs a nonzero digit to stop at.
  if (m == 0) {
    out += '0';
    return;
  }
  int e = exponent + exponent_;
  char buffer[40];
  std::size_t n = digits_of(m, buffer);
  while (buffer[n - 1] == '0') --n, ++e;  // trailing zeros into the power
  if (negative != negative_) out += '-';
  const std::string_view d(buffer, n);
  const int length = static_cast<int>(d.size());
  const int power = length - 1 + e;  // of the leading digit
  if (power < -7 || power > 20) {
    out += d[0];
    if (length > 1) {
      out += '.';
      out.append(d.substr(1));
    }
    out += 'e';
    out += std::to_string(power);
    return;
  }
  // Trimming can make e positive: 2.5 x 4 multiplies 25 by 4 with e = -1, "100" shrinks to "1"
  // with e = 1, and one zero is put back for "10".
  if (e >= 0) {
    out += d;
    out.append(static_cast<std::size_t>(e), '0');
  } else if (length + e > 0) {
    out.append(d.substr(0, static_cast<std::size_t>(length + e)));
    out += '.';
    out.append(d.substr(static_cast<std::size_t>(length + e)));
  } else {
    // The zeros fill the places between the point and the first digit: 5 x 10^-3 has length 1 and
    // e = -3, so two zeros give "0.005".
    out += "0.";
    out.append(static_cast<std::size_t>(-(length + e)), '0');
    out += d;
  }
}

void CsvValue::append(double sample, std::string& out) const {
  if (!finite_ || !std::isfinite(sample)) return append_double_product(sample, out);
  const Decimal d = shortest(sample);
  append_product(d.negative, d.mantissa, d.exponent, out);
}

void CsvValue::append_float(float sample, std::string& out) const {
  if (!finite_ || !std::isfinite(sample)) return append_double_product(sample, out);
  const Decimal d = shortest(sample);
  append_product(d.negative, d.mantissa, d.exponent, out);
}

void CsvValue::append_integer(std::int64_t sample, std::string& out) const {
  if (!finite_) return append_double_product(static_cast<double>(sample), out);
  const bool negative = sample < 0;
  // The magnitude is formed in unsigned arithmetic, since negating the lowest int64 would
  // overflow; here it gives 2^63.
  std::uint64_t mantissa =
      negative ? ~static_cast<std::uint64_t>(sample) + 1 : static_cast<std::uint64_t>(sample);
  int exponent = 0;
  // A shorter mantissa keeps more products within 64 bits, the quick way through digits_of.
  strip_zeros(mantissa, exponent);
  append_product(negative, mantissa, exponent, out);
}

void CsvValue::append_unsigned(std::uint64_t sample, std::string& out) const {
  if (!finite_) return append_double_product(static_cast<double>(sample), out);
  int exponent = 0;
  strip_zeros(sample, exponent);
  append_product(false, sample, exponent, out);
}

std::optional<CsvTable> CsvTable::make(rt::ClassId cls, const CsvValue& value) {
  long first = 0;
  std::size_t count = 0;
  switch (cls) {
    case rt::ClassId::kInt8:
      first = -128, count = 256;
      break;
    case rt::ClassId::kUInt8:
      count = 256;
      break;
    case rt::ClassId::kInt16:
      first = -32768, count = 65536;
      break;
    case rt::ClassId::kUInt16:
      count = 65536;
      break;
    default:
      return std::nullopt;
  }
  CsvTable table;
  table.first_ = first;
  // Made in the widest slots, then moved into the narrowest that hold them all.
  std::vector<char> wide(count * kSlot, '\0');
  // Entry i belongs to the value first + i, in the lengths and the slots alike: for int16, -32768
  // is at 0 and 0 at 32768.
  table.lengths_.resize(count);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.assign(1, ',');
    value.append_integer(first + static_cast<long>(i), text);
    // Without a table write_typed makes each text by itself; past this check a length is at most
    // 32 and fits the unsigned char below.
    if (text.size() > kSlot) return std::nullopt;
    table.longest_ = std::max(table.longest_, text.size());
    std::memcpy(wide.data() + i * kSlot, text.data(), text.size());
    table.lengths_[i] = static_cast<unsigned char>(text.size());
  }
  table.slot_ = slot_width(table.longest_, kSlot);
  if (table.slot_ == kSlot) {
    table.slots_ = std::move(wide);
  } else {
    table.slots_.resize(count * table.slot_);
    for (std::size_t i = 0; i < count; ++i) {
      // The cut loses no text, as slot_ is at least longest_.
      std::memcpy(table.slots_.data() + i * table.slot_, wide.data() + i * kSlot, table.slot_);
    }
  }
  return table;
}

}  // namespace tapsift
