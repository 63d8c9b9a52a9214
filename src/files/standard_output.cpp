/*
 * Sends bytes straight to the standard output descriptor and turns the error number from write_all
 * into a raised message.
 */
#include "files/standard_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/error.hpp"

namespace tapsift::platform {

void write_standard_output(SystemCalls& sys, std::string_view bytes) {
  // Flushed first, so text already printed through stdio comes out ahead.
  std::fflush(stdout);
  if (bytes.empty()) return;
  if (const int error = write_all(sys, STDOUT_FILENO, bytes.data(), bytes.size()); error != 0) {
    rt::raise(std::string("Error writing standard output: ") + std::strerror(error));
  }
}

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace tapsift::platform
