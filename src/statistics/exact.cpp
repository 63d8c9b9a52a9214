#include "statistics/exact.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/error.hpp"

namespace tapsift::statistics {

namespace {

// An unsigned integer of up to 768 bits, little-endian 64-bit limbs. Only what the rounding
// below needs; a result that would not fit raises an Error (the callers' bounds keep far below).
class Big {
 public:
  static constexpr int kLimbs = 12;

  Big() = default;
  explicit Big(UInt128 v) {
    limb_[0] = static_cast<std::uint64_t>(v);
    limb_[1] = static_cast<std::uint64_t>(v >> 64);
  }
  explicit Big(const UInt256& v) : Big(v.low) {
    limb_[2] = static_cast<std::uint64_t>(v.high);
    limb_[3] = static_cast<std::uint64_t>(v.high >> 64);
  }

  int bit_length() const {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (limb_[i] != 0) return 64 * i + 64 - std::countl_zero(limb_[i]);
    }
    return 0;
  }
  bool is_zero() const { return bit_length() == 0; }
  bool bit(int i) const { return (limb_[i / 64] >> (i % 64)) & 1; }
  // Whether any bit below bit i is set.
  bool any_below(int i) const {
    for (int k = 0; k < i / 64; ++k) {
      if (limb_[k] != 0) return true;
    }
    return i % 64 != 0 && (limb_[i / 64] & ((std::uint64_t{1} << (i % 64)) - 1)) != 0;
  }
  std::uint64_t low_limb() const { return limb_[0]; }

  Big shifted_left(int bits) const {
    Big out;
    const int limbs = bits / 64, rest = bits % 64;
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (limb_[i] == 0) continue;
      if (i + limbs + (rest != 0) >= kLimbs) overflow();
      out.limb_[i + limbs] |= limb_[i] << rest;
      if (rest != 0) out.limb_[i + limbs + 1] |= limb_[i] >> (64 - rest);
    }
    return out;
  }
  Big shifted_right(int bits) const {
    Big out;
    const int limbs = bits / 64, rest = bits % 64;
    for (int i = limbs; i < kLimbs; ++i) {
      out.limb_[i - limbs] |= limb_[i] >> rest;
      if (rest != 0 && i - limbs - 1 >= 0) out.limb_[i - limbs - 1] |= limb_[i] << (64 - rest);
    }
    return out;
  }

  friend Big operator*(const Big& a, const Big& b) {
    Big out;
    const int na = (a.bit_length() + 63) / 64, nb = (b.bit_length() + 63) / 64;
    if (na + nb > kLimbs + 1) overflow();
    for (int i = 0; i < na; ++i) {
      std::uint64_t carry = 0;
      for (int j = 0; j < nb; ++j) {
        if (i + j >= kLimbs) {
          if (a.limb_[i] != 0 && b.limb_[j] != 0) overflow();
          continue;
        }
        const UInt128 t = static_cast<UInt128>(a.limb_[i]) * b.limb_[j] + out.limb_[i + j] + carry;
        out.limb_[i + j] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
      }
      if (carry != 0) {
        if (i + nb >= kLimbs) overflow();
        out.limb_[i + nb] = carry;
      }
    }
    return out;
  }

  // a - b for a >= b.
  friend Big operator-(const Big& a, const Big& b) {
    Big out;
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const UInt128 t = static_cast<UInt128>(a.limb_[i]) - b.limb_[i] - borrow;
      out.limb_[i] = static_cast<std::uint64_t>(t);
      borrow = static_cast<std::uint64_t>(t >> 64) != 0 ? 1 : 0;
    }
    return out;
  }

  friend bool operator<=(const Big& a, const Big& b) {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i];
    }
    return true;
  }
  friend bool operator==(const Big& a, const Big& b) = default;

  // This divided by d > 0, the remainder into `rem`.
  Big divided(std::uint64_t d, std::uint64_t& rem) const {
    Big out;
    UInt128 r = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const UInt128 cur = (r << 64) | limb_[i];
      out.limb_[i] = static_cast<std::uint64_t>(cur / d);
      r = cur % d;
    }
    rem = static_cast<std::uint64_t>(r);
    return out;
  }

  // The largest r with r * r <= this.
  Big isqrt() const {
    Big r;
    for (int i = (bit_length() + 1) / 2; i >= 0; --i) {
      Big candidate = r;
      candidate.limb_[i / 64] |= std::uint64_t{1} << (i % 64);
      if (candidate * candidate <= *this) r = candidate;
    }
    return r;
  }

 private:
  [[noreturn]] static void overflow() {
    rt::raise("Internal error: an exact statistic does not fit its arithmetic.");
  }
  std::array<std::uint64_t, kLimbs> limb_{};
};

// The double nearest (q + d) * 2^e, where d = 0 when !inexact and 0 < d < 1 otherwise, and q has
// at least 55 bits when inexact (so that the rounding bit and the sticky bit are known).
double round_scaled(const Big& q, bool inexact, int e) {
  const int length = q.bit_length();
  if (length == 0) return 0.0;
  // The significand's bits: 53, fewer where the result is subnormal.
  const int top = length - 1 + e;  // the exponent of the leading bit
  int precision = 53;
  if (top < -1022) precision = 53 - (-1022 - top);
  const int shift = length - precision;
  if (shift <= 0) return std::ldexp(static_cast<double>(q.low_limb()), e);
  Big kept = q.shifted_right(shift);
  std::uint64_t significand = kept.low_limb();
  const bool round_bit = q.bit(shift - 1);
  const bool sticky = inexact || q.any_below(shift - 1);
  if (round_bit && (sticky || (significand & 1) != 0)) ++significand;
  return std::ldexp(static_cast<double>(significand), e + shift);
}

// |m| as significand * 2^exponent, the significand an integer below 2^53.
struct Split {
  std::uint64_t significand;
  int exponent;
};

Split split(double m) {
  int e = 0;
  const double f = std::frexp(std::fabs(m), &e);  // f in [0.5, 1)
  return {static_cast<std::uint64_t>(std::ldexp(f, 53)), e - 53};
}

// The double nearest 2^e * sqrt(b) / n.
double nearest_root(const Big& b, std::uint64_t n, int e) {
  if (b.is_zero()) return 0.0;
  const int n_bits = std::bit_width(n);
  // sqrt(b * 4^s) has at least 64 + n_bits bits, so the quotient has at least 64.
  int s = 64 + n_bits + 1 - b.bit_length() / 2;
  if (s < 0) s = 0;
  const Big x = b.shifted_left(2 * s);
  const Big r = x.isqrt();
  std::uint64_t rem = 0;
  const Big q = r.divided(n, rem);
  // floor(sqrt(x) / n) == floor(isqrt(x) / n); the value is above q unless both are exact.
  return round_scaled(q, rem != 0 || !(r * r == x), e - s);
}

bool plain(double m) { return !std::isfinite(m) || m == 0.0; }

}  // namespace

double nearest_scaled_quotient(double m, Int128 s, std::uint64_t n) {
  if (plain(m)) return m * (static_cast<double>(s) / static_cast<double>(n));
  const bool negative = (s < 0) != (m < 0);
  const UInt128 magnitude = s < 0 ? -static_cast<UInt128>(s) : static_cast<UInt128>(s);
  if (magnitude == 0) return 0.0;
  const Split ms = split(m);
  const Big product = Big(magnitude) * Big(static_cast<UInt128>(ms.significand));
  int shift = 64 + std::bit_width(n) + 1 - product.bit_length();
  if (shift < 0) shift = 0;
  std::uint64_t rem = 0;
  const Big q = product.shifted_left(shift).divided(n, rem);
  const double value = round_scaled(q, rem != 0, ms.exponent - shift);
  return negative ? -value : value;
}

double nearest_scaled_root(double m, const UInt256& a, std::uint64_t n) {
  if (plain(m)) {
    const double unscaled =
        std::sqrt(std::ldexp(static_cast<double>(a.high), 128) + static_cast<double>(a.low)) /
        static_cast<double>(n);
    return std::fabs(m) * unscaled;
  }
  const Split ms = split(m);
  const Big mm = Big(static_cast<UInt128>(ms.significand) * ms.significand);
  return nearest_root(mm * Big(a), n, ms.exponent);
}

double nearest_scaled_rms(double m, const UInt256& q, std::uint64_t n) {
  // sqrt(q / n) = sqrt(q * n) / n.
  if (plain(m)) return nearest_scaled_root(m, q, 1) / std::sqrt(static_cast<double>(n));
  const Split ms = split(m);
  const Big mm = Big(static_cast<UInt128>(ms.significand) * ms.significand);
  return nearest_root(mm * Big(q) * Big(static_cast<UInt128>(n)), n, ms.exponent);
}

double nearest_scaled_std(double m, Int128 s, const UInt256& q, std::uint64_t n) {
  const UInt128 magnitude = s < 0 ? -static_cast<UInt128>(s) : static_cast<UInt128>(s);
  const Big a = Big(q) * Big(static_cast<UInt128>(n)) - Big(magnitude) * Big(magnitude);
  if (plain(m)) {
    // Only 0, infinity or NaN can come of it: the deviation's own size does not matter.
    return std::fabs(m) * (a.is_zero() ? 0.0 : 1.0);
  }
  const Split ms = split(m);
  const Big mm = Big(static_cast<UInt128>(ms.significand) * ms.significand);
  return nearest_root(mm * a, n, ms.exponent);
}

}  // namespace tapsift::statistics
