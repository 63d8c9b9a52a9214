#include "platform/console.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_chooser.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift::rt {

namespace {

constexpr std::string_view kInputEnded = "Input ended before the question was answered.";
constexpr std::string_view kNoFileSelected = "No input file was selected.";
constexpr std::string_view kUnreadableAnswer = "The answer could not be read as a number: ";

class StreamReader final : public LineReader {
 public:
  std::optional<std::string> read_line(std::string_view prompt) override {
    if (!prompt.empty()) std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) {
      std::free(buffer);
      return std::nullopt;
    }
    std::string line(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

std::unique_ptr<LineReader>& current_reader() {
  static std::unique_ptr<LineReader> reader;
  if (!reader) reader = make_stream_reader();
  return reader;
}

// Every answer is read here: whatever the console wrote so far reaches the terminal first,
// whichever reader is in place.
std::optional<std::string> ask(std::string_view prompt) {
  std::fflush(stdout);
  return current_reader()->read_line(prompt);
}

void write_line(std::string_view line) {
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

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

// On a terminal, the chooser; otherwise the title, then the path read as one line.
std::optional<std::string> choose_path(LineReader& reader, std::string_view filter,
                                       std::string_view title) {
  if (reader.interactive()) {
    std::fflush(stdout);
    return choose_file(reader, filter, title);
  }
  disp(title);
  return ask("");
}

}  // namespace

std::unique_ptr<LineReader> set_line_reader(std::unique_ptr<LineReader> reader) {
  std::unique_ptr<LineReader> previous = std::move(current_reader());
  current_reader() = std::move(reader);
  return previous;
}

std::unique_ptr<LineReader> make_stream_reader() { return std::make_unique<StreamReader>(); }

void disp(std::string_view line) { write_line(line); }

void display_named(std::string_view name, const Array& value) {
  std::string line(name);
  line += " = ";
  line += value.is_char() ? value.text() : num2str(value);
  write_line(line);
}

Array input_text(std::string_view prompt) {
  std::optional<std::string> answer = ask(prompt);
  if (!answer) raise(std::string(kInputEnded));
  return Array::text(*answer);
}

Array input_eval(std::string_view prompt) {
  for (;;) {
    std::optional<std::string> answer = ask(prompt);
    if (!answer) raise(std::string(kInputEnded));
    std::string_view trimmed = trim_blanks(*answer);
    if (trimmed.empty()) return Array();
    if (std::optional<double> value = evaluate_expression(trimmed)) return Array::number(*value);
    disp(std::string(kUnreadableAnswer) + *answer);
  }
}

std::optional<double> evaluate_expression(std::string_view answer) {
  return ExpressionReader(answer).read_all();
}

FileChoice uigetfile(std::string_view filter, std::string_view title) {
  std::optional<std::string> chosen = choose_path(*current_reader(), filter, title);
  if (!chosen || chosen->empty()) raise(std::string(kNoFileSelected));
  return split_choice(*chosen);
}

FileChoice split_choice(std::string_view chosen) {
  std::string absolute;
  if (chosen.empty() || chosen.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) raise("Cannot determine the current directory: " + ec.message());
    absolute = cwd.string();
    absolute += '/';
  }
  absolute += chosen;

  // Drops empty and "." components; ".." stays, since folding it away would be wrong beside a
  // symbolic link. A trailing '/' is kept, giving an empty name.
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  bool ends_in_slash = absolute.back() == '/' || (absolute.size() >= 2 && absolute.ends_with("/."));

  std::string directory = "/";
  std::string name;
  std::size_t dir_parts = ends_in_slash ? parts.size() : parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i < dir_parts; ++i) {
    directory += parts[i];
    directory += '/';
  }
  if (!ends_in_slash && !parts.empty()) name = parts.back();
  return FileChoice{Array::text(name), Array::text(directory)};
}

}  // namespace tapsift::rt
