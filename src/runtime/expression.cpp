#include "runtime/expression.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

namespace tapsift::rt {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Recursive-descent reader over the grammar
//   sum     := product (('+' | '-') product)*
//   product := signed (('*' | '/') signed)*
//   signed  := ('+' | '-') signed | power
//   power   := primary ('^' signed)?        (right-associative; binds tighter than a sign)
//   primary := number | Inf | inf | NaN | nan | '(' sum ')'
// Every rule returns nullopt on anything it cannot read; the reader only computes.
class ExpressionReader {
 public:
  explicit ExpressionReader(std::string_view text) : text_(text) {}

  std::optional<double> read_all() {
    std::optional<double> value = sum();
    skip_blanks();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 200;

  // Counts nesting for the lifetime of one rule call; deeper than kMaxDepth refuses the answer.
  class DepthGuard {
   public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const { return depth_ > kMaxDepth; }

   private:
    int& depth_;
  };

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  // Consumes `c` (after blanks) when it comes next.
  bool accept(char c) {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<double> sum() {
    DepthGuard guard(depth_);
    if (guard.too_deep()) return std::nullopt;
    std::optional<double> value = product();
    while (value) {
      if (accept('+')) {
        std::optional<double> rhs = product();
        if (!rhs) return std::nullopt;
        *value += *rhs;
      } else if (accept('-')) {
        std::optional<double> rhs = product();
        if (!rhs) return std::nullopt;
        *value -= *rhs;
      } else {
        break;
      }
    }
    return value;
  }

  std::optional<double> product() {
    std::optional<double> value = signed_term();
    while (value) {
      if (accept('*')) {
        std::optional<double> rhs = signed_term();
        if (!rhs) return std::nullopt;
        *value *= *rhs;
      } else if (accept('/')) {
        std::optional<double> rhs = signed_term();
        if (!rhs) return std::nullopt;
        *value /= *rhs;
      } else {
        break;
      }
    }
    return value;
  }

  std::optional<double> signed_term() {
    DepthGuard guard(depth_);
    if (guard.too_deep()) return std::nullopt;
    if (accept('+')) return signed_term();
    if (accept('-')) {
      std::optional<double> value = signed_term();
      if (!value) return std::nullopt;
      return -*value;
    }
    return power();
  }

  std::optional<double> power() {
    std::optional<double> base = primary();
    if (!base) return std::nullopt;
    if (!accept('^')) return base;
    std::optional<double> exponent = signed_term();
    if (!exponent) return std::nullopt;
    return std::pow(*base, *exponent);
  }

  std::optional<double> primary() {
    skip_blanks();
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      std::optional<double> value = sum();
      if (!value || !accept(')')) return std::nullopt;
      return value;
    }
    if (is_digit(c) || c == '.') return number();
    if (is_letter(c)) return constant();
    return std::nullopt;
  }

  // Inf, inf, NaN or nan as a whole word.
  std::optional<double> constant() {
    std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (is_letter(text_[pos_]) || is_digit(text_[pos_]) || text_[pos_] == '_')) {
      ++pos_;
    }
    std::string_view word = text_.substr(start, pos_ - start);
    if (word == "Inf" || word == "inf") return std::numeric_limits<double>::infinity();
    if (word == "NaN" || word == "nan") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // digits [. digits] or . digits, then an optional exponent e[+-]digits.
  std::optional<double> number() {
    std::size_t start = pos_;
    std::size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_, ++digits;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t exp = pos_ + 1;
      if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) ++exp;
      if (exp >= text_.size() || !is_digit(text_[exp])) return std::nullopt;
      while (exp < text_.size() && is_digit(text_[exp])) ++exp;
      pos_ = exp;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) return overflows(token) ? kInf : 0.0;
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
  }

  // For a decimal token that does not fit a double: true when it is too large (it reads as Inf),
  // false when it is too small (it reads as 0).
  static bool overflows(std::string_view token) {
    std::size_t e = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = token.substr(e + 1);
      bool negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
      }
      for (char d : digits) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (d - '0');
      }
      if (negative) exponent = -exponent;
    }
    // Position of the first non-zero digit relative to the decimal point.
    std::size_t dot = mantissa.find('.');
    if (dot == std::string_view::npos) dot = mantissa.size();
    std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    long long magnitude = first < dot ? static_cast<long long>(dot - first) - 1
                                      : -static_cast<long long>(first - dot);
    return magnitude + exponent > 0;
  }

  static constexpr double kInf = std::numeric_limits<double>::infinity();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<double> evaluate_expression(std::string_view answer) {
  return ExpressionReader(answer).read_all();
}

}  // namespace tapsift::rt
