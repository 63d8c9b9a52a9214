#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/system_calls.hpp"

namespace tapsift::platform {

// The locks a run holds on the names it writes, so that two runs (processes on this host or on
// others sharing the directory over NFS) never write the same names at once. A name's lock is an
// exclusive flock on the lock file "<name>.tapsift-lock" beside it (the name cut to fit one
// directory entry, as temporaries are), opened without following a link there and never
// blocking. The lock file is removed only by a holder of its lock: on release, and by the
// interrupt handler of the run that holds it (it is in the table of temporaries.hpp). One left by
// a run killed outright is taken over by the next run, which removes it in its turn.
//
// Where a lock cannot be had for another reason than another run's holding it (a directory this
// process may not write, a file system without locks), that name stays unlocked: its write then
// fails, or goes on, in its own words. Every call goes through `sys`, which must outlive this
// object. The locks are released when the object goes.
class NameLocks {
 public:
  explicit NameLocks(SystemCalls& sys) : sys_(sys) {}
  ~NameLocks() { release(); }
  NameLocks(const NameLocks&) = delete;
  NameLocks& operator=(const NameLocks&) = delete;

  // Locks every name of `names`. Returns the first of them that another run holds, having then
  // released every lock it took; nullopt when no other run holds any.
  std::optional<std::string> lock(const std::vector<std::string>& names);
  // Removes the lock files this object holds and releases their locks.
  void release() { release_after(0); }

 private:
  void release_after(std::size_t kept);

  struct Held {
    int fd;
    std::string lock_file;
    int slot;  // in the interrupt table; -1 when it was full
  };
  SystemCalls& sys_;
  std::vector<Held> held_;
};

// The lock file of the output `name`.
std::string lock_file_of(const std::string& name);

}  // namespace tapsift::platform
