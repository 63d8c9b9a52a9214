#pragma once

#include <sys/types.h>

namespace tapsift::platform {

// Makes SIGINT, SIGTERM and SIGHUP end the run cleanly: the registered child process is killed,
// every registered temporary file is removed (temporaries.hpp), "Interrupted." is written to
// standard error and the process exits with status 128 + the signal number. Files already completed
// stay. A process forked from this one (the load's child) that receives one of these signals dies
// of it as if no handler were installed. A signal ignored when this is called stays ignored.
// SIGXFSZ is ignored, so that a write past a file-size limit fails (EFBIG) instead of killing the
// process. Called once, at start-up.
void install_interrupt_handlers();

// The child process an interrupt kills (SIGKILL) before it removes the temporaries; 0 for none.
// Async-signal-safe: may be called right after fork in the parent.
void set_interrupt_child(pid_t pid);

}  // namespace tapsift::platform
