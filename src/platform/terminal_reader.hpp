#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace tapsift::rt {

// Gives the completions of the word before the cursor (the whole line typed so far).
using Completer = std::function<std::vector<std::string>(std::string_view word)>;

// Reads answers on a terminal through libedit: cursor keys, history of this run's answers, and
// Tab completion while a completer is set (otherwise Tab does nothing). libedit's line state is
// global: at most one of these exists at a time.
class TerminalReader final : public LineReader {
 public:
  TerminalReader();
  ~TerminalReader() override;
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

  // The prompt is shown with its tabs expanded (see expand_tabs), as the terminal would show it.
  std::optional<std::string> read_line(std::string_view prompt) override;
  bool interactive() const override { return true; }

  // Sets the completer for the lines read from now on; an empty one turns completion off.
  void set_completer(Completer completer);
};

// True when standard input and standard output are both terminals.
bool on_terminal();

// `text` with every tab replaced by the blanks up to the next multiple of 8 columns, counting
// from the start of `text` (one column per byte, except UTF-8 continuation bytes).
std::string expand_tabs(std::string_view text);

// Sets `completer` on `reader` when it is a TerminalReader, and clears it again on destruction.
class CompletionScope {
 public:
  CompletionScope(LineReader& reader, Completer completer);
  ~CompletionScope();
  CompletionScope(const CompletionScope&) = delete;
  CompletionScope& operator=(const CompletionScope&) = delete;

 private:
  TerminalReader* reader_;
};

}  // namespace tapsift::rt
