#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tapsift::rt {

// The one error type of the program. Every failure, the run-time's own and the program's, is
// raised as an Error carrying the message shown to the user; only the run-time start catches it.
//
// It may also carry a detail: what a caller that is not held to the fixed text of the message
// (the command line) adds to it, such as the system's reason where the fixed text names none
// ("Too many open files") or what the file holds where the message names only what was asked.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}

  // Empty when the message says all there is.
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Raises an Error with `message`; never returns.
[[noreturn]] inline void raise(const std::string& message) { throw Error(message); }

// Raises an Error with `message` and the detail `detail` (see Error).
[[noreturn]] inline void raise_with_detail(const std::string& message, const std::string& detail) {
  throw Error(message, detail);
}

}  // namespace tapsift::rt
