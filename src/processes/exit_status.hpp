#pragma once

namespace tapsift::platform {

// The process's exit statuses, decided here and nowhere else. An interrupt ends the process with
// 128 + the signal number (interrupts.hpp).
enum ExitStatus : int {
  kExitSuccess = 0,  // every file was done
  kExitFailure = 1,  // an error ended the run, or a FILE of the command line failed
  kExitUsage = 2,    // the command line is malformed; nothing was touched
};

}  // namespace tapsift::platform
