#include "terminal/terminal_reader.hpp"

#include <editline/readline.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <clocale>
#include <utility>

namespace tapsift::platform {

namespace {

// The completer of the line read_path is reading (null otherwise), and the candidates of the
// completion under way; libedit calls back into plain functions, so both live here.
const Completer* g_completer = nullptr;
std::vector<std::string> g_candidates;
std::size_t g_next_candidate = 0;

// libedit asks for the candidates one at a time (state 0 starts a new completion); each comes
// back in memory of malloc, which libedit frees.
char* next_candidate(const char* word, int state) {
  if (state == 0) {
    g_candidates =
        g_completer != nullptr && *g_completer ? (*g_completer)(word) : std::vector<std::string>{};
    g_next_candidate = 0;
  }
  if (g_next_candidate >= g_candidates.size()) return nullptr;
  return ::strdup(g_candidates[g_next_candidate++].c_str());
}

char** complete(const char* word, int /*start*/, int /*end*/) {
  rl_attempted_completion_over = 1;  // never fall back to libedit's own file-name completion
  if (g_completer == nullptr || !*g_completer) return nullptr;
  return rl_completion_matches(word, next_candidate);
}

}  // namespace

TerminalReader::TerminalReader() {
  // Lets libedit read the user's multibyte characters (file names in UTF-8); nothing else in
  // the program depends on the character type locale.
  std::setlocale(LC_CTYPE, "");
  rl_readline_name = "tapsift";
  rl_instream = stdin;
  rl_outstream = stdout;
  // The whole line is one word: paths may hold blanks.
  rl_basic_word_break_characters = "\n";
  rl_completion_append_character = '\0';
  rl_attempted_completion_function = complete;
  rl_initialize();
}

TerminalReader::~TerminalReader() {
  g_completer = nullptr;
  g_candidates.clear();
  clear_history();
}

std::optional<std::string> TerminalReader::read_line(std::string_view prompt) {
  std::fflush(stdout);
  const std::string shown = expand_tabs(prompt);
  char* raw = ::readline(shown.c_str());
  if (raw == nullptr) {
    // End of input: the cursor is left after the prompt; the next output starts a line.
    std::fputc('\n', stdout);
    return std::nullopt;
  }
  std::string line(raw);
  std::free(raw);
  if (!line.empty()) add_history(line.c_str());
  return line;
}

std::optional<std::string> TerminalReader::read_path(std::string_view prompt,
                                                     const Completer& complete) {
  // The completer is in place for this line only, also when reading it fails.
  struct Installed {
    explicit Installed(const Completer& complete) { g_completer = &complete; }
    ~Installed() {
      g_completer = nullptr;
      g_candidates.clear();
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
  } installed(complete);
  return read_line(prompt);
}

bool on_terminal() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

std::string expand_tabs(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\t') {
      do {
        out += ' ';
        ++column;
      } while (column % 8 != 0);
    } else if (c == '\n') {
      out += c;
      column = 0;
    } else {
      out += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
  }
  return out;
}

}  // namespace tapsift::platform
