#pragma once

#include <string>

namespace tapsift::platform {

// A file being written that appears under its final name only when it is whole. It is written to
// a temporary in the final name's directory, created exclusively, with the permissions a new file
// gets (0666 less the umask); commit() renames it to the final name once the close succeeded. On
// any failure, and when the object goes without a commit, the temporary is removed and an earlier
// file of the final name stays as it was; an interrupt removes it too (see interrupts.hpp).
// A final name that is a symbolic link is followed: the file it leads to is replaced and the link
// stays. A final name that is, or leads to, a device, a FIFO or another file that is neither a
// regular file nor a directory is written directly, since such a file cannot be replaced.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { discard(); }
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `name` for writing (`read_write`: for reading too). Returns 0, or the error that makes
  // the name unwritable, found before anything is written: EISDIR for a directory standing at the
  // name, the error of a missing or unwritable directory, of an existing file that may not be
  // written, or of the open of a file written directly.
  int open(const std::string& name, bool read_write);
  // The descriptor to write to; -1 when not open.
  int fd() const { return fd_; }
  // Closes the file and moves it to its final name. Returns 0, or the error of the close or the
  // rename (the temporary then removed). The file is no longer open afterwards either way.
  int commit();
  // Closes the file unchecked and removes its temporary; a file written directly is only closed.
  void discard();

 private:
  void remove_temporary();

  int fd_ = -1;
  int slot_ = -1;           // the temporary's slot in the interrupt table
  std::string temporary_;   // empty for a file written directly
  std::string final_name_;  // the file the temporary replaces, symbolic links followed
};

}  // namespace tapsift::platform
