/*
 * Asks questions and shows lines, errors and progress on the standard streams. Questions go
 * through the LineReader the caller passes in, and end of input raises an error instead of
 * yielding an answer. Standard output is flushed before a question is read and before anything
 * goes to standard error, which keeps the streams in order on a shared terminal. Lines have
 * control characters replaced only when their own stream is a terminal, so redirected output keeps
 * its bytes.
 */
#include "terminal/console.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "runtime/error.hpp"
#include "runtime/expression.hpp"
#include "runtime/text.hpp"

namespace tapsift::platform {

namespace {

constexpr std::string_view kInputEnded = "Input ended before the question was answered.";
constexpr std::string_view kUnreadableAnswer = "The answer could not be read as a number: ";

class StreamReader final : public LineReader {
 public:
  std::optional<std::string> read_line(std::string_view prompt) override {
    if (!prompt.empty()) std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    // A prompt has no line end, so a line-buffered stream would hold it back while the read waits.
    std::fflush(stdout);
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) {
      // getline may have allocated the buffer even when it fails or meets end of input, so it is
      // freed on this path too.
      std::free(buffer);
      return std::nullopt;
    }
    std::string line(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    // The line feed goes first, so that a carriage return before it becomes the last character:
    // "5\r\n" gives "5".
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

// Every answer is read here: whatever the console wrote so far reaches the terminal first,
// whichever reader it is.
std::optional<std::string> ask(LineReader& reader, std::string_view prompt) {
  std::fflush(stdout);
  return reader.read_line(prompt);
}

void write_line(std::string_view line) {
  if (::isatty(STDOUT_FILENO) == 1) {
    const std::string shown = terminal_safe(line);
    if (!shown.empty()) std::fwrite(shown.data(), 1, shown.size(), stdout);
  } else if (!line.empty()) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // The line end is written separately because terminal_safe would turn it into '?'.
  std::fputc('\n', stdout);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's characters, which must outlive it.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // the cast keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

std::unique_ptr<LineReader> make_stream_reader() { return std::make_unique<StreamReader>(); }

void disp(std::string_view line) { write_line(line); }

void display_named(std::string_view name, const rt::Array& value) {
  std::string line(name);
  line += " = ";
  line += value.is_char() ? value.text() : rt::num2str(value);
  write_line(line);
}

void write_out(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void show_error_line(std::string_view line) {
  std::fflush(stdout);
  const std::string shown = ::isatty(STDERR_FILENO) == 1 ? terminal_safe(line) : std::string(line);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

rt::Array input_text(LineReader& reader, std::string_view prompt) {
  std::optional<std::string> answer = ask(reader, prompt);
  if (!answer) rt::raise(std::string(kInputEnded));
  return rt::Array::text(*answer);
}

// Loops until an answer evaluates, is blank, or input ends.
rt::Array input_eval(LineReader& reader, std::string_view prompt) {
  for (;;) {
    std::optional<std::string> answer = ask(reader, prompt);
    if (!answer) rt::raise(std::string(kInputEnded));
    std::string_view trimmed = trim_blanks(*answer);
    if (trimmed.empty()) return rt::Array();
    if (std::optional<double> value = rt::evaluate_expression(trimmed))
      return rt::Array::number(*value);
    disp(std::string(kUnreadableAnswer) + *answer);
  }
}

// start_ is set by now(), which reads sink_, so sink_ must stay declared before start_ in the
// class: members are initialised in declaration order.
ProgressLine::ProgressLine(std::string name, bool wanted, const char* verb,
                           const ProgressSink* sink)
    : name_(std::move(name)),
      verb_(verb),
      sink_(sink),
      start_(now()),
      enabled_(wanted && (sink != nullptr || ::isatty(STDERR_FILENO) == 1)) {}

ProgressLine::~ProgressLine() {
  // Returns to the line's start and erases to its end, but only if something was drawn.
  if (shown_) put("\r\033[K");
}

std::chrono::steady_clock::time_point ProgressLine::now() const {
  return sink_ != nullptr ? sink_->now() : std::chrono::steady_clock::now();
}

void ProgressLine::put(const std::string& text) const {
  if (sink_ != nullptr) {
    sink_->write(text);
    return;
  }
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressLine::update(std::size_t done, std::size_t total) {
  if (!enabled_ || total == 0) return;
  // The one-second wait holds back only the first drawing; once shown, the line follows every
  // change of percentage.
  if (!shown_ && now() - start_ < std::chrono::seconds(1)) return;
  // The cast truncates, so 999 of 1000 shows 99%.
  const int percent =
      static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
  if (shown_ && percent == last_percent_) return;
  char digits[8];
  // Padding to three digits keeps the width constant from 0% to 100%, so each rewrite after "\r"
  // covers the previous text completely.
  std::snprintf(digits, sizeof digits, "%3d%%", percent);
  put("\r" + std::string(verb_) + " " + terminal_safe(name_) + ": " + digits);
  shown_ = true;
  last_percent_ = percent;
}
}  // namespace tapsift::platform
