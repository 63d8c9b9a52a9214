#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/system_calls.hpp"
#include "processes/exit_status.hpp"
#include "runtime/array.hpp"
#include "runtime/error.hpp"
#include "terminal/console.hpp"

namespace tapsift::platform {

// What the start hands to the program: the seams it chose for this run, which the program passes
// on to the work it starts (tests give their own).
struct RunContext {
  // Where every answer is read: the terminal reader when standard input and output are
  // terminals, the plain reader otherwise.
  LineReader& reader;
  // The system calls every file of the run is read and written through: the real ones.
  SystemCalls& system;
};

// A program's main function: `context` is the run's; inputs are the command line's words as
// texts; nargout is the number of outputs asked for (the start asks for none).
using MainFunction = void (*)(const RunContext& context, std::span<const rt::Array> inputs,
                              int nargout);

struct StartupDescription;

// The command-line form of a program: given the system calls to make, the words after the
// program's name and the start's description of the program (for --version), does the whole run
// and gives its exit status.
using CommandLineFunction = ExitStatus (*)(SystemCalls& sys, std::span<const std::string> words,
                                           const StartupDescription& desc);

// One initialisation/termination pair of a module; either may be null.
struct ModuleInit {
  const char* name;
  void (*initialize)();
  void (*terminate)();
};

// What the run-time start needs to know of the program.
struct StartupDescription {
  const char* program;  // program name, for --help and --version
  const char* version;
  std::span<const char* const> functions;  // the program's functions
  std::span<const ModuleInit> modules;     // initialised in this order, terminated in reverse
  const char* help = nullptr;              // the text --help prints; null: a usage line only
  // Taken instead of the main function when the command line holds an option; null: never. It
  // knows the program's options, --help and --version among them.
  CommandLineFunction command_line = nullptr;
  // The versions of the libraries the program uses, one line each with its line end, for
  // --version; null: none.
  std::string (*library_versions)() = nullptr;
  // One line shown after the error that ends a run of the main function given words but no
  // option (where the command-line form is); null: none.
  const char* words_hint = nullptr;
};

// True when `word` is an option: a word beginning with '-'.
bool is_option(std::string_view word);

// What --version prints: "<program> <version>" and the libraries' versions
// (`desc.library_versions`), each line with its line end.
std::string version_text(const StartupDescription& desc);

// When the program has a command-line form and a word is an option (words after "--" are never
// options, "--" itself is one): installs the interrupt handlers, runs the initialisations, gives
// the words to `desc.command_line` and ends with the status it gives (an Error that escapes it
// is shown and gives status 1), after the terminations. The command-line form alone reads the
// options, so `-o --help` gives --help as the value of -o.
// Otherwise, for a program without a command-line form, a command line holding the word --help
// prints the help text, one holding --version the version_text; either on standard output, with
// exit status 0 and nothing else run.
// Otherwise: installs the interrupt handlers (interrupts.hpp); makes the run's context (answers
// read through the terminal reader when standard input and output are terminals, through the
// plain reader otherwise); then runs the initialisations in table order, calls `main_fn` once
// with the context, the command line's words as inputs and no outputs, then runs the
// terminations. An Error ending the run is shown alone on standard error (followed by
// `desc.words_hint` when there were words) and gives exit status 1; a normal run gives 0.
int run_main(int argc, char** argv, MainFunction main_fn, const StartupDescription& desc);

// Runs `work`; an Error (or a failed allocation) that ends it is given back, and nothing else is
// caught. The one place besides run_main where an Error is caught: a command-line run does each
// of its files this way, so that one file's failure ends that file only.
std::optional<rt::Error> attempt(const std::function<void()>& work);

}  // namespace tapsift::platform
