#include "runtime/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace tapsift::rt {

namespace {

constexpr int kMaxWidth = 10000;
constexpr int kMaxPrecision = 10000;
constexpr int kDefaultPrecision = 6;
// Largest text of one float conversion before padding: 309 integer digits, a point, the
// precision, a sign and an exponent.
constexpr std::size_t kFloatRoom = 330 + kMaxPrecision;
// |x| * 10^P below this keeps the scaled value an exact integer candidate (see fast_fixed).
constexpr double kFastFixedLimit = 4503599627370496.0;  // 2^52
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

constexpr std::array<double, 10> kPow10d = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::array<std::uint64_t, 10> kPow10u = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Two decimal digits per entry: "00" "01" ... "99".
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

enum class Kind : std::uint8_t {
  kFastFixed,  // %W.Pf with P <= 9 and no '#': exact integer path, to_chars beyond its range
  kFloat,      // f F e E g G
  kSigned,     // d i
  kUnsigned,   // u x X o
  kChar,       // c
  kString,     // s
};

// One conversion: the printf flags, width and precision (-1 when absent) and its character.
struct Directive {
  Kind kind = Kind::kString;
  char conv = 's';
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool hash = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
};

// Appends straight into the caller's string: the string is grown ahead (zero-filled), written
// through a pointer and trimmed to what was written when the sink ends, also on an exception.
class Sink {
 public:
  Sink(std::string& out, std::size_t estimate) : out_(out), pos_(out.size()) {
    out_.resize(pos_ + estimate);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(pos_); }

  // Space for at least `n` more bytes; commit what was used with advance().
  char* room(std::size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }

  void put(const char* s, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), s, n);
    pos_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void fill(char c, std::size_t n) {
    std::memset(room(n), c, n);
    pos_ += n;
  }

 private:
  void grow(std::size_t n) {
    std::size_t want = std::max(pos_ + n + 256, out_.size() + (out_.size() - pos_) / 2 + 4096);
    out_.resize(want);
  }

  std::string& out_;
  std::size_t pos_;
};

// Copies `s` to `p` (an empty view may have no data); gives the end.
char* copy_to(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes `prefix` (sign or 0x) and `body` padded to the width of `dir`: spaces on the left, or
// on the right with '-', or zeros between prefix and body when `zero_pad`.
[[gnu::always_inline]] inline void put_padded(Sink& sink, const Directive& dir,
                                              std::string_view prefix, std::string_view body,
                                              bool zero_pad) {
  std::size_t len = prefix.size() + body.size();
  std::size_t width = static_cast<std::size_t>(dir.width);
  std::size_t pad = width > len ? width - len : 0;
  char* p = sink.room(len + pad);
  char* start = p;
  if (pad != 0 && !dir.minus && !zero_pad) {
    std::memset(p, ' ', pad);
    p += pad;
  }
  p = copy_to(p, prefix);
  if (pad != 0 && !dir.minus && zero_pad) {
    std::memset(p, '0', pad);
    p += pad;
  }
  p = copy_to(p, body);
  if (pad != 0 && dir.minus) {
    std::memset(p, ' ', pad);
    p += pad;
  }
  sink.advance(static_cast<std::size_t>(p - start));
}

std::string_view sign_of(const Directive& dir, bool negative) {
  if (negative) return "-";
  if (dir.plus) return "+";
  if (dir.space) return " ";
  return {};
}

// Decimal digits of `v` written backwards ending at `end`; gives the first digit.
char* put_decimal_backwards(char* end, std::uint64_t v) {
  while (v >= 100) {
    std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  }
  if (v >= 10) {
    std::size_t pair = static_cast<std::size_t>(v) * 2;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// An integer under d i u x X o, as printf writes it.
void put_integer(Sink& sink, const Directive& dir, bool negative, std::uint64_t magnitude) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* first = end;
  if (!(dir.precision == 0 && magnitude == 0)) {
    switch (dir.conv) {
      case 'x':
      case 'X': {
        const char* hex = dir.conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do {
          *--first = hex[magnitude & 15];
          magnitude >>= 4;
        } while (magnitude != 0);
        break;
      }
      case 'o':
        do {
          *--first = static_cast<char>('0' + (magnitude & 7));
          magnitude >>= 3;
        } while (magnitude != 0);
        break;
      default:
        first = put_decimal_backwards(end, magnitude);
        break;
    }
  }
  std::size_t ndigits = static_cast<std::size_t>(end - first);
  std::size_t zeros = dir.precision > 0 && static_cast<std::size_t>(dir.precision) > ndigits
                          ? static_cast<std::size_t>(dir.precision) - ndigits
                          : 0;
  if (dir.conv == 'o' && dir.hash && zeros == 0 && (ndigits == 0 || *first != '0')) zeros = 1;

  std::string_view prefix;
  if (dir.kind == Kind::kSigned) {
    prefix = sign_of(dir, negative);
  } else if (dir.hash && (dir.conv == 'x' || dir.conv == 'X') && ndigits != 0 &&
             !(ndigits == 1 && *first == '0')) {
    prefix = dir.conv == 'x' ? "0x" : "0X";
  }

  std::size_t len = prefix.size() + zeros + ndigits;
  std::size_t width = static_cast<std::size_t>(dir.width);
  std::size_t pad = width > len ? width - len : 0;
  if (pad != 0 && !dir.minus && dir.zero && dir.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  char* p = sink.room(prefix.size() + zeros + ndigits + pad);
  char* start = p;
  if (pad != 0 && !dir.minus) {
    std::memset(p, ' ', pad);
    p += pad;
  }
  p = copy_to(p, prefix);
  std::memset(p, '0', zeros);
  p += zeros;
  std::memcpy(p, first, ndigits);
  p += ndigits;
  if (pad != 0 && dir.minus) {
    std::memset(p, ' ', pad);
    p += pad;
  }
  sink.advance(static_cast<std::size_t>(p - start));
}

// The same conversion through the C library; for the rare '#' with g/G.
void put_with_snprintf(Sink& sink, const Directive& dir, double x) {
  char fmt[32];
  char* f = fmt;
  *f++ = '%';
  if (dir.minus) *f++ = '-';
  if (dir.plus) *f++ = '+';
  if (dir.space) *f++ = ' ';
  if (dir.hash) *f++ = '#';
  if (dir.zero) *f++ = '0';
  f += std::snprintf(f, 24, "%d", dir.width);
  if (dir.precision >= 0) f += std::snprintf(f, 24, ".%d", dir.precision);
  *f++ = dir.conv;
  *f = '\0';
  int n = std::snprintf(nullptr, 0, fmt, x);
  if (n <= 0) return;
  char* p = sink.room(static_cast<std::size_t>(n) + 1);
  std::snprintf(p, static_cast<std::size_t>(n) + 1, fmt, x);
  sink.advance(static_cast<std::size_t>(n));
}

// q / 10^P written with P decimals ("int.frac"; the integer alone when P is 0), the text ending
// at `end`; gives its first character. q is |x| already scaled by 10^P and rounded.
template <int P>
char* fixed_digits(char* end, std::uint64_t q) {
  if constexpr (P == 0) {
    return put_decimal_backwards(end, q);
  } else {
    constexpr std::uint64_t kUnit = kPow10u[P];
    std::uint64_t ipart = q / kUnit;
    std::uint64_t frac = q % kUnit;
    char* p = end;
    for (int i = 0; i < P / 2; ++i) {
      std::size_t pair = static_cast<std::size_t>(frac % 100) * 2;
      frac /= 100;
      *--p = kDigitPairs[pair + 1];
      *--p = kDigitPairs[pair];
    }
    if constexpr (P % 2 == 1) *--p = static_cast<char>('0' + frac);
    *--p = '.';
    return put_decimal_backwards(p, ipart);
  }
}

// |x| rounded to P decimals exactly as printf does, when |x| * 10^P < 2^52. Writes the digits
// ending at `end` and gives the first; nullptr when x is outside the range.
char* fast_fixed(char* end, double ax, int precision) {
  double scale = kPow10d[static_cast<std::size_t>(precision)];
  double p = ax * scale;
  if (!(p < kFastFixedLimit)) return nullptr;
  // Adding and taking away 2^52 rounds 0 <= p < 2^52 to an integer, ties to even. That is the
  // rounding of the exact product unless p is a tie: then the exact product is p + err.
  double r = (p + kFastFixedLimit) - kFastFixedLimit;
  if (std::fabs(p - r) == 0.5) {
    double err = std::fma(ax, scale, -p);
    if (err > 0) {
      r = std::ceil(p);
    } else if (err < 0) {
      r = std::floor(p);
    }
  }
  auto q = static_cast<std::uint64_t>(r);
  switch (precision) {
    case 0:
      return fixed_digits<0>(end, q);
    case 1:
      return fixed_digits<1>(end, q);
    case 2:
      return fixed_digits<2>(end, q);
    case 3:
      return fixed_digits<3>(end, q);
    case 4:
      return fixed_digits<4>(end, q);
    case 5:
      return fixed_digits<5>(end, q);
    case 6:
      return fixed_digits<6>(end, q);
    case 7:
      return fixed_digits<7>(end, q);
    case 8:
      return fixed_digits<8>(end, q);
    default:
      return fixed_digits<9>(end, q);
  }
}

void put_float_to_chars(Sink& sink, const Directive& dir, double x);

// A number under f F e E g G, as printf writes it.
void put_float(Sink& sink, const Directive& dir, double x) {
  bool negative = std::signbit(x);
  bool upper = dir.conv == 'F' || dir.conv == 'E' || dir.conv == 'G';
  if (!std::isfinite(x)) {
    std::string_view body = std::isnan(x) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    put_padded(sink, dir, sign_of(dir, negative), body, false);
    return;
  }
  double ax = std::fabs(x);
  if (dir.kind == Kind::kFastFixed) {
    char buf[32];
    char* end = buf + sizeof buf;
    char* first = fast_fixed(end, ax, dir.precision);
    if (first != nullptr) {
      put_padded(sink, dir, sign_of(dir, negative),
                 std::string_view(first, static_cast<std::size_t>(end - first)), dir.zero);
      return;
    }
  }
  put_float_to_chars(sink, dir, x);
}

// The general path of put_float for a finite x: exact digits from std::to_chars.
[[gnu::noinline]] void put_float_to_chars(Sink& sink, const Directive& dir, double x) {
  bool negative = std::signbit(x);
  bool upper = dir.conv == 'F' || dir.conv == 'E' || dir.conv == 'G';
  double ax = std::fabs(x);
  if (dir.hash && (dir.conv == 'g' || dir.conv == 'G')) {
    put_with_snprintf(sink, dir, x);
    return;
  }
  int precision = dir.precision < 0 ? kDefaultPrecision : dir.precision;
  static_assert(kFloatRoom < 16 * 1024);
  char buf[kFloatRoom + 8];
  char* first = buf + 1;  // room for a '.' inserted after the first digit
  std::to_chars_result res{};
  switch (dir.conv) {
    case 'f':
    case 'F':
      res = std::to_chars(first, buf + sizeof buf, ax, std::chars_format::fixed, precision);
      if (dir.hash && precision == 0) *res.ptr++ = '.';
      break;
    case 'e':
    case 'E':
      res = std::to_chars(first, buf + sizeof buf, ax, std::chars_format::scientific, precision);
      if (dir.hash && precision == 0) {
        // "2e+00" becomes "2.e+00"
        std::memmove(first + 2, first + 1, static_cast<std::size_t>(res.ptr - first - 1));
        first[1] = '.';
        ++res.ptr;
      }
      break;
    default:
      res = std::to_chars(first, buf + sizeof buf, ax, std::chars_format::general,
                          std::max(precision, 1));
      break;
  }
  if (upper) {
    for (char* c = first; c != res.ptr; ++c) {
      if (*c == 'e') *c = 'E';
    }
  }
  put_padded(sink, dir, sign_of(dir, negative),
             std::string_view(first, static_cast<std::size_t>(res.ptr - first)), dir.zero);
}

// Code unit or code point `code` as bytes: 0-255 one byte, above that UTF-8.
std::size_t encode_unit(char* p, std::uint32_t code) {
  if (code < 256) {
    p[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    p[0] = static_cast<char>(0xC0 | (code >> 6));
    p[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (code >> 12));
    p[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (code >> 18));
  p[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// Code units under %s or %c: the precision cuts after that many units, the width counts units.
void put_units(Sink& sink, const Directive& dir, const std::uint16_t* units, std::size_t n) {
  if (dir.kind == Kind::kString && dir.precision >= 0) {
    n = std::min(n, static_cast<std::size_t>(dir.precision));
  }
  std::size_t width = static_cast<std::size_t>(dir.width);
  std::size_t pad = width > n ? width - n : 0;
  if (pad != 0 && !dir.minus) sink.fill(' ', pad);
  char* p = sink.room(3 * n);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) used += encode_unit(p + used, units[i]);
  sink.advance(used);
  if (pad != 0 && dir.minus) sink.fill(' ', pad);
}

// A plain (one byte per character) text under %s, with its precision and width.
void put_string(Sink& sink, const Directive& dir, std::string_view s) {
  if (dir.precision >= 0) s = s.substr(0, static_cast<std::size_t>(dir.precision));
  put_padded(sink, dir, {}, s, false);
}

// The %e written for a number that the conversion cannot show as an integer or a character.
void put_as_e(Sink& sink, const Directive& dir, double x) {
  Directive e = dir;
  e.kind = Kind::kFloat;
  e.conv = 'e';
  e.precision = -1;
  put_float(sink, e, x);
}

void put_double(Sink& sink, const Directive& dir, double x) {
  switch (dir.kind) {
    case Kind::kFastFixed:
    case Kind::kFloat:
      put_float(sink, dir, x);
      return;
    case Kind::kSigned:
      if (x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) {
        auto v = static_cast<std::int64_t>(x);
        put_integer(sink, dir, v < 0,
                    v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
      } else {
        put_as_e(sink, dir, x);
      }
      return;
    case Kind::kUnsigned:
      if (x == std::trunc(x) && x >= 0 && x < kTwo64) {
        put_integer(sink, dir, false, static_cast<std::uint64_t>(x));
      } else {
        put_as_e(sink, dir, x);
      }
      return;
    case Kind::kChar:
      if (x == std::trunc(x) && x >= 0 && x <= 0x10FFFF) {
        char bytes[4];
        std::size_t n = encode_unit(bytes, static_cast<std::uint32_t>(x));
        put_padded(sink, dir, {}, std::string_view(bytes, n), false);
      } else {
        put_as_e(sink, dir, x);
      }
      return;
    case Kind::kString: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, x);
      put_string(sink, dir, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
      return;
    }
  }
}

// An int64 or uint64 element, kept exact where double would round it.
void put_exact_integer(Sink& sink, const Directive& dir, bool negative, std::uint64_t magnitude) {
  switch (dir.kind) {
    case Kind::kSigned:
      if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) break;
      put_integer(sink, dir, negative, magnitude);
      return;
    case Kind::kUnsigned:
      if (negative) break;
      put_integer(sink, dir, false, magnitude);
      return;
    case Kind::kString: {
      char buf[32];
      char* end = buf + sizeof buf;
      char* first = put_decimal_backwards(end, magnitude);
      if (negative) *--first = '-';
      put_string(sink, dir, std::string_view(first, static_cast<std::size_t>(end - first)));
      return;
    }
    default:
      break;
  }
  double x = static_cast<double>(magnitude);
  put_double(sink, dir, negative ? -x : x);
}

// The data of one double row.
class DoubleSource {
 public:
  explicit DoubleSource(std::span<const double> values) : values_(values) {}
  bool done() const { return next_ == values_.size(); }
  void put_next(Sink& sink, const Directive& dir) { put_double(sink, dir, values_[next_++]); }

 private:
  std::span<const double> values_;
  std::size_t next_ = 0;
};

// The data of several values: a char value is one datum, a numeric value one per element.
class ArraySource {
 public:
  explicit ArraySource(std::span<const Array> values) : values_(values) { skip_empty(); }
  bool done() const { return value_ == values_.size(); }

  void put_next(Sink& sink, const Directive& dir) {
    const Array& a = values_[value_];
    if (a.is_char()) {
      put_text(sink, dir, a);
      ++value_;
    } else {
      put_element(sink, dir, a, element_++);
      if (element_ == a.numel()) {
        ++value_;
        element_ = 0;
      }
    }
    skip_empty();
  }

 private:
  // Moves past numeric values without elements; they give no datum.
  void skip_empty() {
    while (value_ < values_.size() && !values_[value_].is_char() && values_[value_].is_empty()) {
      ++value_;
    }
  }

  static void put_text(Sink& sink, const Directive& dir, const Array& a) {
    const auto* units = a.data_as<std::uint16_t>();
    if (dir.kind == Kind::kString || dir.kind == Kind::kChar) {
      put_units(sink, dir, units, a.numel());
      return;
    }
    for (std::size_t i = 0; i < a.numel(); ++i) put_double(sink, dir, units[i]);
  }

  static void put_element(Sink& sink, const Directive& dir, const Array& a, std::size_t i) {
    switch (a.cls()) {
      case ClassId::kDouble:
        put_double(sink, dir, a.data_as<double>()[i]);
        return;
      case ClassId::kInt64: {
        std::int64_t v = a.data_as<std::int64_t>()[i];
        put_exact_integer(
            sink, dir, v < 0,
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
        return;
      }
      case ClassId::kUInt64:
        put_exact_integer(sink, dir, false, a.data_as<std::uint64_t>()[i]);
        return;
      default:
        put_double(sink, dir, a.at(i));
        return;
    }
  }

  std::span<const Array> values_;
  std::size_t value_ = 0;
  std::size_t element_ = 0;
};

[[noreturn]] void raise_invalid(std::string_view text, const std::string& reason) {
  raise("Invalid format \"" + std::string(text) + "\": " + reason + ".");
}

}  // namespace

// An optional conversion followed by literal text (already unescaped).
struct Format::Piece {
  bool has_conversion = false;
  Directive dir;
  std::string tail;
};

Format::Format() = default;
Format::Format(const Format&) = default;
Format::Format(Format&&) noexcept = default;
Format& Format::operator=(const Format&) = default;
Format& Format::operator=(Format&&) noexcept = default;
Format::~Format() = default;

namespace {

// The parse_ functions read one part of a conversion at text[i] and move i past it; a malformed
// part raises naming the whole format `text`.

// The flags "-+ #0", in any order and number.
void parse_flags(std::string_view text, std::size_t& i, Directive& dir) {
  for (; i < text.size(); ++i) {
    switch (text[i]) {
      case '-':
        dir.minus = true;
        break;
      case '+':
        dir.plus = true;
        break;
      case ' ':
        dir.space = true;
        break;
      case '#':
        dir.hash = true;
        break;
      case '0':
        dir.zero = true;
        break;
      default:
        return;
    }
  }
}

// Decimal digits up to `limit`; 0 when there are none.
int parse_count(std::string_view text, std::size_t& i, int limit, const char* too_large) {
  int count = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    count = count * 10 + (text[i++] - '0');
    if (count > limit) raise_invalid(text, too_large);
  }
  return count;
}

// The width, then a '.' and the precision; absent ones stay as they were.
void parse_width_and_precision(std::string_view text, std::size_t& i, Directive& dir) {
  if (i < text.size() && text[i] == '*') raise_invalid(text, "a '*' width is not supported");
  dir.width = parse_count(text, i, kMaxWidth, "a width beyond 10000");
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && text[i] == '*') {
      raise_invalid(text, "a '*' precision is not supported");
    }
    dir.precision = parse_count(text, i, kMaxPrecision, "a precision beyond 10000");
  }
}

// The conversion character and the kind of output it asks for; false for an unknown one.
bool parse_kind(char conv, Directive& dir) {
  dir.conv = conv;
  switch (conv) {
    case 'd':
    case 'i':
      dir.kind = Kind::kSigned;
      return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      dir.kind = Kind::kUnsigned;
      return true;
    case 'f':
      dir.kind =
          !dir.hash && dir.precision >= 0 && dir.precision <= 9 ? Kind::kFastFixed : Kind::kFloat;
      return true;
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      dir.kind = Kind::kFloat;
      return true;
    case 'c':
      dir.kind = Kind::kChar;
      return true;
    case 's':
      dir.kind = Kind::kString;
      return true;
    default:
      return false;
  }
}

// One conversion, text[i] being its '%' (and not the start of "%%").
Directive parse_conversion(std::string_view text, std::size_t& i) {
  const std::size_t start = i++;
  Directive dir;
  parse_flags(text, i, dir);
  parse_width_and_precision(text, i, dir);
  if (i == text.size()) {
    raise_invalid(text, "the conversion \"" + std::string(text.substr(start)) +
                            "\" ends without a conversion character");
  }
  if (!parse_kind(text[i++], dir)) {
    raise_invalid(text,
                  "unknown conversion \"" + std::string(text.substr(start, i - start)) + "\"");
  }
  return dir;
}

// The character that an escape at text[i] (backslash+n, backslash+t or two backslashes) stands
// for, i moved past it; nullopt, i unmoved, when no escape starts there.
std::optional<char> parse_escape(std::string_view text, std::size_t& i) {
  if (text[i] != '\\' || i + 1 == text.size()) return std::nullopt;
  switch (text[i + 1]) {
    case 'n':
      i += 2;
      return '\n';
    case 't':
      i += 2;
      return '\t';
    case '\\':
      i += 2;
      return '\\';
    default:
      return std::nullopt;
  }
}

}  // namespace

Format Format::compile(std::string_view text) {
  Format f;
  f.pieces_.emplace_back();  // the literal before the first conversion
  std::size_t i = 0;
  while (i < text.size()) {
    std::string& tail = f.pieces_.back().tail;
    if (std::optional<char> escaped = parse_escape(text, i)) {
      tail.push_back(*escaped);
    } else if (text[i] != '%') {
      tail.push_back(text[i++]);
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      tail.push_back('%');
      i += 2;
    } else {
      Piece piece;
      piece.has_conversion = true;
      piece.dir = parse_conversion(text, i);
      f.pieces_.push_back(std::move(piece));
    }
  }
  return f;
}

namespace {

template <class Source>
void run(const std::vector<Format::Piece>& pieces, Sink& sink, Source& source) {
  if (pieces.size() == 1) {
    sink.put(pieces.front().tail);
    return;
  }
  while (true) {
    for (const Format::Piece& piece : pieces) {
      if (piece.has_conversion) {
        if (source.done()) return;
        source.put_next(sink, piece.dir);
      }
      const std::string& tail = piece.tail;
      if (tail.size() == 1) {
        *sink.room(1) = tail[0];
        sink.advance(1);
      } else if (!tail.empty()) {
        sink.put(tail);
      }
    }
    if (source.done()) return;
  }
}

// A guess of the bytes written for `data` data, so that the output grows rarely.
std::size_t estimate(const std::vector<Format::Piece>& pieces, std::size_t data) {
  std::size_t pass = 0;
  for (const Format::Piece& piece : pieces) {
    pass += piece.tail.size();
    if (piece.has_conversion) pass += static_cast<std::size_t>(std::max(piece.dir.width, 8));
  }
  std::size_t convs = pieces.size() - 1;
  std::size_t passes = convs == 0 ? 1 : std::max<std::size_t>(1, (data + convs - 1) / convs);
  return pass * passes;
}

}  // namespace

void Format::print(std::string& out, std::span<const Array> values) const {
  std::size_t data = 0;
  for (const Array& a : values) data += a.is_char() ? 1 : a.numel();
  Sink sink(out, estimate(pieces_, data));
  ArraySource source(values);
  run(pieces_, sink, source);
}

void Format::print_doubles(std::string& out, std::span<const double> values) const {
  Sink sink(out, estimate(pieces_, values.size()));
  DoubleSource source(values);
  run(pieces_, sink, source);
}

std::string sprintf(std::string_view text, std::span<const Array> values) {
  std::string out;
  Format::compile(text).print(out, values);
  return out;
}

}  // namespace tapsift::rt
