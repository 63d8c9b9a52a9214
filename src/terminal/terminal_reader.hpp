#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/console.hpp"

namespace tapsift::platform {

// Reads answers on a terminal through libedit: cursor keys, history of this run's answers, and
// Tab completion while read_path reads a line (otherwise Tab does nothing). libedit's line state
// is global: at most one of these exists at a time. Make one only where line_editing() is true.
class TerminalReader final : public LineReader {
 public:
  TerminalReader();
  ~TerminalReader() override;
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

  // The prompt is shown with its tabs expanded (see expand_tabs), as the terminal would show it.
  std::optional<std::string> read_line(std::string_view prompt) override;
  // As read_line, Tab offering the completions of `complete` (the whole line is the word).
  std::optional<std::string> read_path(std::string_view prompt, const Completer& complete) override;
  bool interactive() const override { return true; }
};

// True when libedit can be loaded (the first call loads it; a run that reads no terminal never
// does, and its start does not load libedit's libraries).
bool line_editing();

// True when standard input and standard output are both terminals.
bool on_terminal();

// `text` with every tab replaced by the blanks up to the next multiple of 8 columns, counting
// from the start of `text` (one column per byte, except UTF-8 continuation bytes).
std::string expand_tabs(std::string_view text);

}  // namespace tapsift::platform
