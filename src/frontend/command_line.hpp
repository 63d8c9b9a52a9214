#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "filenames/choices.hpp"
#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "processes/exit_status.hpp"

namespace tapsift {

namespace platform {
struct StartupDescription;
}

// The choices of a command-line run, in the dialog's terms: each is what the dialog's answer
// would be for the same choice.
struct CommandLine {
  std::string load_flag = "a";  // "a" the whole time history, "n" none, "s" a subset
  Listing listing = Listing::kSummary;
  ExportForm export_form = ExportForm::kNone;
  // Subset only: first and last tap number, first and last sample index, as the dialog's
  // evaluated answers would be typed; "-1" asks for the default.
  std::array<std::string, 4> subset = {"-1", "-1", "-1", "-1"};
  // A --taps list of more than one item: each item's first and last tap number as the subset's
  // answers (a single tap t as t:t), in the order given; the taps of `subset` are then "-1".
  // Empty: the taps of `subset`, one range, as the dialog's.
  std::vector<std::array<std::string, 2>> tap_list;
  // Every sample_step-th sample of the subset's samples, from the first.
  std::uint64_t sample_step = 1;
  std::string output_dir;  // empty: beside each input
  NameSource names = NameSource::kTestName;
  bool info = false;                // list each file on standard output, write nothing
  bool json = false;                // --info as JSON Lines, with the names the run would write
  bool statistics = false;          // each tap's statistics and the quick look too
  bool to_standard_output = false;  // -o -: the export alone, on standard output
  int deflate = 0;     // netCDF: 0 contiguous, 1..9 chunks of one tap deflated at that level
  bool quiet = false;  // nothing on standard output, no progress
  std::vector<std::string> option_words;  // the words that are not FILEs, for the history
  bool help = false;                      // print the help text and do nothing else
  bool version = false;                   // print the versions and do nothing else (after help)
  std::vector<std::string> files;
};

// A malformed command line: the message, without the program's name.
struct UsageError {
  std::string message;
};

// Reads the words after the program's name: GNU-style options (long ones as --name=value or
// --name value, short ones as -x value or -xvalue, flags bundled as -qh), "--" ending the
// options, every other word a FILE, in order. Checks the syntax only: nothing is opened.
std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string> words);

// The whole command-line run (the start's command-line form): parses `words`, then does each
// FILE on its own. --help prints help_text(), --version the start's version_text of `desc`. A
// usage error, or an output directory that does not exist or is no directory, is shown as
// "tapsift: <message>" and a hint on standard error and gives kExitUsage before any file is
// touched; a FILE that fails is shown as "tapsift: FILE: <message>", followed by " (<detail>)"
// when the error carries a detail (the system's reason, what the file holds), and the next FILE
// goes on; the status is kExitFailure when any FILE failed. Every file is read and written
// through `sys`.
platform::ExitStatus run_command_line(platform::SystemCalls& sys,
                                      std::span<const std::string> words,
                                      const platform::StartupDescription& desc);

// The refusal, with status kExitUsage, of what a parsed command line cannot do in this process:
// the binary export to standard output when that is a terminal (`stdout_is_terminal`). nullopt
// when it can run.
std::optional<UsageError> check_environment(const CommandLine& cl, bool stdout_is_terminal);

// The text of --help: both forms, the options and examples.
const char* help_text();

}  // namespace tapsift
