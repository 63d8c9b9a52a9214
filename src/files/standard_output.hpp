#pragma once

#include <string_view>

#include "files/system_calls.hpp"

namespace tapsift::platform {

// Writes `bytes` whole to standard output through `sys` (after what the program's stdio buffer
// holds), raising
// "Error writing standard output: <reason>" when a write fails. A reader that has gone ends the
// process by SIGPIPE (status 141), as the shell expects of a filter.
void write_standard_output(SystemCalls& sys, std::string_view bytes);

// Whether standard output is a terminal.
bool standard_output_is_terminal();

}  // namespace tapsift::platform
