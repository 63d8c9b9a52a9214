#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/input_file.hpp"
#include "files/system_calls.hpp"

namespace tapsift::platform {

// A file being written that appears under its final name only when it is whole. It is written to
// a temporary in the final name's directory with the permissions a new file gets (0666 less the
// umask); commit() renames it to the final name once the close succeeded. On any failure, and
// when the object goes without a commit, the temporary is removed and an earlier file of the
// final name stays as it was; an interrupt removes it too (see interrupts.hpp).
//
// The last component of the final name is never followed: the new file replaces the name itself,
// so a symbolic link there (dangling or not) is replaced and its target is left untouched, and
// nothing is created outside the name's directory. Directories on the way may be links. A FIFO, a
// socket or a device at the name is refused by open(), which never blocks.
//
// The temporary is unnamed (O_TMPFILE) where the file system allows it and is given its name only
// a moment before the rename; elsewhere it has that name from the start. The name carries our
// mark, which no user's file carries by chance: "<final name>.tapsift-<16 random hex digits>.tmp"
// (the final name cut to fit one directory entry). It is locked (flock) for as long as this
// object holds it, and open() removes the temporaries of the same final name that carry the mark
// and whose lock it can take: those of runs that are gone (killed outright). A temporary another
// process holds, on this host or another one, stays, and so does every name without the mark
// (the leftovers of older versions' "<final name>.<pid>.<n>.tmp" among them).
//
// Every system call goes through the SystemCalls given, which must outlive this object.
class OutputFile {
 public:
  // How the temporary is held until the rename.
  enum class Temporary {
    kUnnamedWhereAllowed,  // unnamed where the file system allows it, named only to be renamed
    kNamed,                // named from the start, as where the file system has no unnamed files
  };
  // open()'s error for a FIFO, socket or device at the name; error_text() says which it is.
  static constexpr int kNotRegular = -1;

  explicit OutputFile(SystemCalls& sys, Temporary temporary = Temporary::kUnnamedWhereAllowed)
      : sys_(&sys), temporary_kind_(temporary) {}
  ~OutputFile() { discard(); }
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `name` for writing (`read_write`: for reading too). Returns 0, or the error that makes
  // the name unwritable, found before anything is written: EISDIR for a directory standing at the
  // name, kNotRegular for a FIFO, socket or device there, the error of a missing or unwritable
  // directory, or of an existing file that may not be written.
  int open(const std::string& name, bool read_write);
  // The descriptor to write to; -1 when not open.
  int fd() const { return fd_; }
  // The temporary's name while it has one: from open() on for Temporary::kNamed, so that a
  // library that writes a file by its name can write it; empty otherwise.
  const std::string& temporary_path() const { return temporary_; }
  // Closes the file and moves it to its final name. Returns 0, or the error of the close, the
  // naming or the rename (the temporary then removed). The file is no longer open afterwards
  // either way.
  int commit();
  // Closes the file unchecked and removes its temporary.
  void discard();
  // The reason open() or commit() gave `error`, for a message: "it is a FIFO, not a regular
  // file" for kNotRegular, the system's text of the error otherwise.
  std::string error_text(int error) const;

 private:
  int create_temporary(const std::string& dir, int access);
  void close_all();

  SystemCalls* sys_;
  Temporary temporary_kind_;
  int fd_ = -1;
  int lock_fd_ = -1;               // a duplicate of fd_ that keeps the lock until after the rename
  int slot_ = -1;                  // the named temporary's slot in the interrupt table
  bool unnamed_ = false;           // the temporary has no name yet
  std::string temporary_;          // the temporary's name, while it has one
  std::string final_name_;         // the name the temporary replaces
  const char* refused_kind_ = "";  // what open() found at the name, for kNotRegular
};

// The name a temporary of `final_name` would have with the random part `random` (16 hex digits),
// and whether the last component `entry` is such a name of the output whose last component is
// `base`: the one rule of the mark, for the writer and the sweep.
std::string marked_temporary_name(const std::string& final_name, std::uint64_t random);
bool is_marked_temporary(std::string_view entry, std::string_view base);

// The name beside `final_name` (in its directory) that ends in `suffix`: the final name, cut so
// that the last component fits one directory entry, then `suffix`.
std::string name_beside(const std::string& final_name, std::string_view suffix);

}  // namespace tapsift::platform
