#pragma once

#include <string>

namespace tapsift::testing {

struct RunResult {
  int status = -1;  // the exit status; 128 + n when killed by signal n
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `command` through /bin/sh in `dir` with `input` on standard input, waiting at most
// `timeout_seconds`.
RunResult run_command(const std::string& command, const std::string& dir, const std::string& input,
                      int timeout_seconds = 120);

// Runs the built tapsift (its path given at compile time) in `dir` with the answer lines
// `answers`, each followed by a line end.
RunResult run_tapsift(const std::string& binary, const std::string& dir,
                      const std::string& answers_joined);

}  // namespace tapsift::testing
