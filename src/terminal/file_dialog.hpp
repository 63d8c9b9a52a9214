#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/array.hpp"
#include "terminal/console.hpp"
#include "terminal/file_dialog_policy.hpp"

namespace tapsift::platform {

struct FileChoice {
  rt::Array name;  // the chosen file's name
  rt::Array path;  // its directory, absolute, ending in '/'
};

// The file dialog: shows `title` and lets the user pick one file matching `filter`. When
// `reader` is interactive, through the chooser (choose_file); otherwise the answer is the path
// read from it as one line. Cancelling raises "No input file was selected.".
FileChoice uigetfile(LineReader& reader, std::string_view filter, std::string_view title);

// Splits a chosen path (relative to the current directory or absolute) into its absolute
// directory ending in '/' and its last component.
FileChoice split_choice(std::string_view chosen);

// The chooser's listing of `dir` (see arrange_listing), symbolic links followed, entries that
// dangle or vanish while being read left out. nullopt, with the reason in `error`, when the
// directory cannot be read.
std::optional<std::vector<ChooserEntry>> list_directory(const std::string& dir,
                                                        std::string_view filter,
                                                        std::string* error);

// The completions of `word` (a path as typed: relative to `base`, absolute, or beginning with
// "~/") in the directory it names (see complete_word); none when that cannot be read.
std::vector<std::string> path_completions(const std::string& base, std::string_view word,
                                          std::string_view filter);

// Runs the chooser on `reader`, starting in the current directory, after showing `title`; each
// answer is read with reader.read_path, completing from the listed directory.
// The chosen file's absolute path (its directory without symbolic links or "..") or nullopt when
// the user cancels or input ends.
std::optional<std::string> choose_file(LineReader& reader, std::string_view filter,
                                       std::string_view title);

}  // namespace tapsift::platform
