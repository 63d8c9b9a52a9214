#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::platform {

// Gives the completions of a path typed so far (the whole line), each as the whole line.
using Completer = std::function<std::vector<std::string>(std::string_view word)>;

// Source of answer lines. Every answer is read through the reader the run started with (the
// start's context, processes/startup.hpp), handed to each question: one line per question, without
// its line end; nullopt at end of input.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows `prompt` (exactly, no line end) and reads one line.
  virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
  // Reads one line that names a path, as read_line does; a reader that edits lines offers
  // `complete`'s completions while this line is typed. The plain reader just reads a line.
  virtual std::optional<std::string> read_path(std::string_view prompt,
                                               const Completer& /*complete*/) {
    return read_line(prompt);
  }
  // True when the reader is attached to a terminal (the file dialog then offers its chooser).
  virtual bool interactive() const { return false; }
};

// The plain reader: prompts on standard output, lines from standard input.
std::unique_ptr<LineReader> make_stream_reader();

// `text` as a terminal shows it safely: every control character (a byte below 0x20, and 0x7f)
// becomes '?', as `ls` shows names, so that a name taken from a file or a directory cannot move
// the cursor, clear the screen or retitle the window. Every other byte is kept.
std::string terminal_safe(std::string_view text);

// Shows `line` as one console line on standard output; at a terminal as terminal_safe gives it,
// to a file or a pipe byte for byte.
void disp(std::string_view line);
// Shows `value` under `name` on one line: "name = value".
void display_named(std::string_view name, const rt::Array& value);
// Writes `text` as it is to standard output, and flushes it (an interrupt loses none of it).
void write_out(std::string_view text);
// Shows `line` as one line on standard error, after whatever standard output holds; at a
// terminal as terminal_safe gives it.
void show_error_line(std::string_view line);
// Asks a text question, read from `reader`: the answer as typed, as a char value.
rt::Array input_text(LineReader& reader, std::string_view prompt);
// Asks an evaluated question, read from `reader`: the answer read by evaluate_expression
// (runtime/expression.hpp). An empty answer gives the empty value; an unreadable one is reported
// and the question asked again.
rt::Array input_eval(LineReader& reader, std::string_view prompt);

// Where a progress line is written and the clock it is timed by: a test's, in place of standard
// error at a terminal and the steady clock. Both must be set; called on the thread that updates.
struct ProgressSink {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view text)> write;
};

// The progress line of a long write: "Writing <name>: NN%" on standard error (another `verb`
// for other work), shown only when standard error is a terminal and the work has run for more
// than a second, rewritten in place as the percentage changes and cleared when the object is
// destroyed. Standard output is flushed before the line is written, so the console's lines keep
// their order. Not `wanted`: never shown. With a `sink`, which must outlive the line, the line
// goes there (whatever standard error is) and is timed by its clock.
class ProgressLine {
 public:
  explicit ProgressLine(std::string name, bool wanted = true, const char* verb = "Writing",
                        const ProgressSink* sink = nullptr);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `done` of `total` units are complete.
  void update(std::size_t done, std::size_t total);

 private:
  std::chrono::steady_clock::time_point now() const;
  void put(const std::string& text) const;

  std::string name_;
  const char* verb_;
  const ProgressSink* sink_;
  std::chrono::steady_clock::time_point start_;
  bool enabled_;
  bool shown_ = false;
  int last_percent_ = -1;
};

}  // namespace tapsift::platform
