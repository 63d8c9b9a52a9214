#include "terminal/terminal_reader.hpp"

#include <dlfcn.h>
#include <editline/readline.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <clocale>
#include <utility>

namespace tapsift::platform {

namespace {

// libedit, opened when a terminal is to be read: a run that reads no terminal loads neither it
// nor the libraries it needs, which keeps every other run's start short. All or nothing: null
// members only when the library or one of its names is missing.
struct LineEditor {
  decltype(&::readline) readline = nullptr;
  decltype(&::add_history) add_history = nullptr;
  decltype(&::clear_history) clear_history = nullptr;
  decltype(&::rl_initialize) initialize = nullptr;
  decltype(&::rl_completion_matches) completion_matches = nullptr;
  decltype(&::rl_readline_name) readline_name = nullptr;
  decltype(&::rl_instream) instream = nullptr;
  decltype(&::rl_outstream) outstream = nullptr;
  decltype(&::rl_basic_word_break_characters) word_break_characters = nullptr;
  decltype(&::rl_completion_append_character) completion_append_character = nullptr;
  decltype(&::rl_attempted_completion_function) attempted_completion_function = nullptr;
  decltype(&::rl_attempted_completion_over) attempted_completion_over = nullptr;
};

template <typename Pointer>
bool look_up(void* library, const char* name, Pointer& to) {
  to = reinterpret_cast<Pointer>(::dlsym(library, name));
  return to != nullptr;
}

LineEditor open_line_editor() {
  void* library = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  LineEditor e;
  const bool whole =
      look_up(library, "readline", e.readline) && look_up(library, "add_history", e.add_history) &&
      look_up(library, "clear_history", e.clear_history) &&
      look_up(library, "rl_initialize", e.initialize) &&
      look_up(library, "rl_completion_matches", e.completion_matches) &&
      look_up(library, "rl_readline_name", e.readline_name) &&
      look_up(library, "rl_instream", e.instream) &&
      look_up(library, "rl_outstream", e.outstream) &&
      look_up(library, "rl_basic_word_break_characters", e.word_break_characters) &&
      look_up(library, "rl_completion_append_character", e.completion_append_character) &&
      look_up(library, "rl_attempted_completion_function", e.attempted_completion_function) &&
      look_up(library, "rl_attempted_completion_over", e.attempted_completion_over);
  if (whole) return e;
  ::dlclose(library);
  return {};
}

// Opened once, on first use; the library stays loaded to the end of the process.
const LineEditor& line_editor() {
  static const LineEditor editor = open_line_editor();
  return editor;
}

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
  // Never fall back to libedit's own file-name completion.
  *line_editor().attempted_completion_over = 1;
  if (g_completer == nullptr || !*g_completer) return nullptr;
  return line_editor().completion_matches(word, next_candidate);
}

}  // namespace

TerminalReader::TerminalReader() {
  // Lets libedit read the user's multibyte characters (file names in UTF-8); nothing else in
  // the program depends on the character type locale.
  std::setlocale(LC_CTYPE, "");
  const LineEditor& e = line_editor();
  *e.readline_name = "tapsift";
  *e.instream = stdin;
  *e.outstream = stdout;
  // The whole line is one word: paths may hold blanks.
  *e.word_break_characters = "\n";
  *e.completion_append_character = '\0';
  *e.attempted_completion_function = complete;
  e.initialize();
}

TerminalReader::~TerminalReader() {
  g_completer = nullptr;
  g_candidates.clear();
  line_editor().clear_history();
}

std::optional<std::string> TerminalReader::read_line(std::string_view prompt) {
  std::fflush(stdout);
  const std::string shown = expand_tabs(prompt);
  char* raw = line_editor().readline(shown.c_str());
  if (raw == nullptr) {
    // End of input: the cursor is left after the prompt; the next output starts a line.
    std::fputc('\n', stdout);
    return std::nullopt;
  }
  std::string line(raw);
  std::free(raw);
  if (!line.empty()) line_editor().add_history(line.c_str());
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

bool line_editing() { return line_editor().readline != nullptr; }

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
