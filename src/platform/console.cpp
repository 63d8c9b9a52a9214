/*
 * Handles the program's conversation with its user: questions, displayed values, the choice of an
 * input file and a progress line. Questions go through ask, which flushes stdout and passes the
 * prompt to the one current LineReader; set_line_reader can swap that reader, for example for a
 * scripted one. input_text and input_eval turn the answer into an Array, while uigetfile passes
 * the chosen path to split_choice. Ordinary output goes to stdout and progress to stderr.
 */
#include "platform/console.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_dialog.hpp"
#include "runtime/error.hpp"
#include "runtime/expression.hpp"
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
    // A prompt usually ends without a newline, so it could stay in the buffer while getline waits
    // for the answer.
    std::fflush(stdout);
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    // getline may have allocated the buffer even when it reports end of input or an error, so it
    // is freed on this path too.
    if (length < 0) {
      std::free(buffer);
      return std::nullopt;
    }
    std::string line(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    // The newline goes first, since a carriage return before it is last only afterwards: "a\r\n"
    // becomes "a\r", then "a". A last line without a newline is kept whole.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

// The slot is filled whenever it is found empty, so installing a null reader brings back the stdin
// reader at the next use.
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

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// On a terminal, the chooser; otherwise the title, then the path read as one line.
std::optional<std::string> choose_path(LineReader& reader, std::string_view filter,
                                       std::string_view title) {
  if (reader.interactive()) {
    std::fflush(stdout);
    return choose_file(reader, filter, title);
  }
  disp(title);
  // The title already stands on its own line, so the prompt is empty.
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

// A blank answer gives an empty Array and an unreadable one is reported and asked again. End of
// input raises, so the loop cannot spin once there is nothing left to read.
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

FileChoice uigetfile(std::string_view filter, std::string_view title) {
  std::optional<std::string> chosen = choose_path(*current_reader(), filter, title);
  // An empty answer must stop here: split_choice would turn it into the current directory with an
  // empty name.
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
  // The collected parts are views into `absolute`, so that string must not change until directory
  // and name are built.
  std::string_view rest = absolute;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "/x/." names a directory as "/x/" does, but its "." is dropped from the parts; without the
  // second test, "x" would be taken for the file name.
  bool ends_in_slash = absolute.back() == '/' || (absolute.size() >= 2 && absolute.ends_with("/."));

  std::string directory = "/";
  std::string name;
  // Without a trailing slash the last part is the name: "/a//b/./run.hdf" has parts a, b and
  // run.hdf, of which two form "/a/b/". The empty case is tested because size() - 1 would wrap
  // around at zero.
  std::size_t dir_parts = ends_in_slash ? parts.size() : parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i < dir_parts; ++i) {
    directory += parts[i];
    directory += '/';
  }
  if (!ends_in_slash && !parts.empty()) name = parts.back();
  return FileChoice{Array::text(name), Array::text(directory)};
}

ProgressLine::ProgressLine(std::string name)
    : name_(std::move(name)),
      start_(std::chrono::steady_clock::now()),
      enabled_(::isatty(STDERR_FILENO) == 1) {}

// Returns to the start of the line and clears it, so later terminal output does not run into the
// leftover text. Nothing is written if no progress was shown.
ProgressLine::~ProgressLine() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void ProgressLine::update(std::size_t done, std::size_t total) {
  if (!enabled_ || total == 0) return;
  // Work that ends within a second shows no progress at all. Once the line is up, the clock is no
  // longer consulted.
  if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
  const int percent =
      static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
  // Redraws only when the whole percentage changes: 625 of 1000 and 629 of 1000 both truncate to
  // 62.
  if (shown_ && percent == last_percent_) return;
  std::fflush(stdout);
  std::fprintf(stderr, "\rWriting %s: %3d%%", name_.c_str(), percent);
  std::fflush(stderr);
  shown_ = true;
  last_percent_ = percent;
}

}  // namespace tapsift::rt
