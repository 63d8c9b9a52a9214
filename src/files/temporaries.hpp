#pragma once

namespace tapsift::platform {

// The table of temporary files that an interrupt must remove. It is walked by a signal handler,
// so it takes no lock and allocates nothing; at most 32 paths, each shorter than PATH_MAX.

// Registers the path of a temporary file that an interrupt must remove; the path is copied.
// Returns the slot to forget it by, or -1 when the path is too long or the table is full.
// Register before creating the file: an interrupt in between only finds nothing to remove.
int register_temporary(const char* path);
// Forgets the temporary of `slot` (after it was renamed or removed); -1 is ignored.
void forget_temporary(int slot);

// Whether `path` is registered (spelled as it was registered): a temporary this process holds.
bool is_registered_temporary(const char* path);

// Removes every registered temporary. Async-signal-safe: called by the interrupt handler.
void remove_registered_temporaries();

}  // namespace tapsift::platform
