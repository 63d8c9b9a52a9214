#pragma once

#include <stdexcept>
#include <string>

namespace tapsift::rt {

// The one error type of the program. Every failure, the run-time's own and the program's, is
// raised as an Error carrying the message shown to the user; only the run-time start catches it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Raises an Error with `message`; never returns.
[[noreturn]] inline void raise(const std::string& message) { throw Error(message); }

}  // namespace tapsift::rt
