#pragma once

// Pure kernel: the text "%7.3f " of a double, byte for byte as C printf writes it, for every
// magnitude a 64-bit integer scaling holds exactly. No system call, no thread.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tapsift::kernels {

// The most bytes put_fixed_7_3 writes at its destination (the text and the bytes past it).
inline constexpr std::size_t kFixed73Room = 24;

namespace fixed_text_detail {

// The words below hold texts in memory order.
static_assert(std::endian::native == std::endian::little);

// The texts of the parts of a number as 8-byte words, each text's length in the last byte (past
// the text): the whole part below 1000 and its sign, right-aligned to 3 bytes (the 7 bytes of the
// width less ".ddd") or longer; the leading group of three digits of a larger whole part (1 ..
// 999) and its sign, not padded; ".ddd " of the decimals, whose digits alone are a group of
// three digits after the leading one.
struct TextParts {
  std::array<std::uint64_t, 2000> whole;  // [negative * 1000 + w]
  std::array<std::uint64_t, 2000> lead;   // [negative * 1000 + w]
  std::array<std::uint64_t, 1000> decimals;
};

constexpr TextParts make_text_parts() {
  TextParts parts{};
  for (unsigned negative = 0; negative < 2; ++negative) {
    for (unsigned w = 0; w < 1000; ++w) {
      char text[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
      char digits[4] = {};
      unsigned n = 0;
      unsigned v = w;
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      if (negative != 0) digits[n++] = '-';
      const unsigned length = n < 3 ? 3 : n;
      for (unsigned i = 0; i < n; ++i) text[length - 1 - i] = digits[i];
      text[7] = static_cast<char>(length);
      std::uint64_t word = 0;
      std::uint64_t lead = 0;
      for (unsigned i = 0; i < 8; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        const char c = i < n ? digits[n - 1 - i] : i == 7 ? static_cast<char>(n) : ' ';
        lead |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
      }
      parts.whole[negative * 1000 + w] = word;
      parts.lead[negative * 1000 + w] = lead;
    }
  }
  for (unsigned f = 0; f < 1000; ++f) {
    const char text[8] = {'.',
                          static_cast<char>('0' + f / 100),
                          static_cast<char>('0' + f / 10 % 10),
                          static_cast<char>('0' + f % 10),
                          ' ',
                          ' ',
                          ' ',
                          ' '};
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    parts.decimals[f] = word;
  }
  return parts;
}
inline constexpr TextParts kParts = make_text_parts();

}  // namespace fixed_text_detail

// Writes "%7.3f " of x at dst, exactly the bytes of C printf (x's exact binary value rounded to
// three decimals, an exact tie to the even last digit; a '-' for every x with its sign bit set,
// -0.0 and values that round to zero included; spaces before the text to a width of 7, then one
// space) and returns the end of the text, when |x| * 1000 < 2^52. Any other x (NaN, the
// infinities, larger magnitudes) writes nothing and gives nullptr. dst has room for
// kFixed73Room bytes; those past the text's end may be overwritten.
inline char* put_fixed_7_3(double x, char* dst) {
  constexpr double kLimit = 4503599627370496.0;  // 2^52: p below it has an exact integer nearest
  const double ax = std::fabs(x);
  const double p = ax * 1000.0;
  if (!(p < kLimit)) return nullptr;
  // Adding and taking away 2^52 rounds 0 <= p < 2^52 to an integer, ties to even. p is the
  // product rounded, which rounds to the same integer as the exact product unless p is itself
  // a tie (n + 0.5 is a double here): then the product's exact error decides.
  double r = (p + kLimit) - kLimit;
  if (std::fabs(p - r) == 0.5) [[unlikely]] {
    const double err = std::fma(ax, 1000.0, -p);
    if (err > 0) {
      r = std::ceil(p);
    } else if (err < 0) {
      r = std::floor(p);
    }
  }
  const auto q = static_cast<std::uint64_t>(r);
  std::uint64_t whole = q / 1000;
  if (whole < 1000) {
    const auto frac = static_cast<std::size_t>(q - whole * 1000);
    const std::uint64_t part =
        fixed_text_detail::kParts.whole[(std::signbit(x) ? 1000 : 0) + whole];
    const std::size_t length = part >> 56;
    std::memcpy(dst, &part, 8);
    std::memcpy(dst + length, &fixed_text_detail::kParts.decimals[frac], 8);
    return dst + length + 5;
  }
  // A larger whole part (4 to 13 digits): the text is longer than the width. Its groups of
  // three digits after the leading one, the last group first.
  const fixed_text_detail::TextParts& parts = fixed_text_detail::kParts;
  std::size_t groups[4];
  std::size_t count = 0;
  while (whole >= 1000) {
    const std::uint64_t above = whole / 1000;
    groups[count++] = static_cast<std::size_t>(whole - above * 1000);
    whole = above;
  }
  char* out = dst;
  auto put = [&out](std::uint64_t word, std::size_t length) {
    std::memcpy(out, &word, 8);
    out += length;
  };
  const std::uint64_t lead = parts.lead[(std::signbit(x) ? 1000 : 0) + whole];
  put(lead, lead >> 56);
  while (count != 0) put(parts.decimals[groups[--count]] >> 8, 3);
  put(parts.decimals[static_cast<std::size_t>(q % 1000)], 5);
  return out;
}

}  // namespace tapsift::kernels
