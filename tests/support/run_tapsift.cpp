/*
 * Runs a shell command to its end with its standard streams tied to files in a temporary directory
 * of its own, then returns the status and both outputs as strings.
 */
#include "support/run_tapsift.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::testing {

RunResult run_command(const std::string& command, const std::string& dir, const std::string& input,
                      int timeout_seconds) {
  TempDir io;
  const std::string in = io.file("stdin"), out = io.file("stdout"), err = io.file("stderr");
  write_file(in, input);
  const std::string full = "cd " + shell_quote(dir) + " && timeout -s KILL " +
                           std::to_string(timeout_seconds) + " " + command + " <" +
                           shell_quote(in) + " >" + shell_quote(out) + " 2>" + shell_quote(err);
  int raw = std::system(full.c_str());
  RunResult r;
  // SIGKILL gives 137 either way: as an exit status passed on by the shell, or as 128 + 9 here.
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

RunResult run_tapsift(const std::string& binary, const std::string& dir,
                      const std::string& answers_joined) {
  // Quoted because run_command puts the command into the shell line as it is.
  return run_command(shell_quote(binary), dir, answers_joined);
}

}  // namespace tapsift::testing
