#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tapsift::rt {

// The one error type of the program. Every failure, the run-time's own and the program's, is
// raised as an Error carrying the message shown to the user; only the run-time start catches it.
//
// Besides the message, an Error may say what it is about, for a caller that words it otherwise
// (a run over several files, say) without searching its text: the file as the user named it and
// the stage of the work that failed. Both are empty (kNone) when the raiser did not say.
//
// It may also carry a detail: what a caller that is not held to the fixed text of the message
// (the command line) adds to it, such as the system's reason where the fixed text names none
// ("Too many open files") or what the file holds where the message names only what was asked.
class Error : public std::runtime_error {
 public:
  enum class Stage : std::uint8_t {
    kNone = 0,
    kOpen = 1,   // finding and opening the input
    kLoad = 2,   // loading its contents (the library's reads, the loader's checks)
    kRead = 3,   // reading data after the load
    kWrite = 4,  // writing an output
  };

  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::string file, Stage stage)
      : std::runtime_error(message), file_(std::move(file)), stage_(stage) {}
  Error(const std::string& message, std::string file, Stage stage, std::string detail)
      : std::runtime_error(message),
        file_(std::move(file)),
        stage_(stage),
        detail_(std::move(detail)) {}

  const std::string& file() const { return file_; }
  Stage stage() const { return stage_; }
  // Empty when the message says all there is.
  const std::string& detail() const { return detail_; }

 private:
  std::string file_;
  Stage stage_ = Stage::kNone;
  std::string detail_;
};

// Raises an Error with `message`; never returns.
[[noreturn]] inline void raise(const std::string& message) { throw Error(message); }

// Raises an Error with `message` about `file` (as the user named it) at `stage`.
[[noreturn]] inline void raise(const std::string& message, const std::string& file,
                               Error::Stage stage) {
  throw Error(message, file, stage);
}

// Raises an Error with `message` and the detail `detail` (see Error).
[[noreturn]] inline void raise_with_detail(const std::string& message, const std::string& detail) {
  throw Error(message, std::string(), Error::Stage::kNone, detail);
}

}  // namespace tapsift::rt
