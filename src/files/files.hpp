#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "files/system_calls.hpp"
#include "runtime/array.hpp"
#include "runtime/format.hpp"

namespace tapsift::platform {

// A table of open output files, one for each piece of work that writes files (a report), passed
// to every call on them. Files still open when the table goes are discarded: nothing of them
// appears under their names, and the earlier files stay.
class FileTable {
 public:
  FileTable();
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  struct State;  // the files and the next identifier (files.cpp)
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Output files in `table`, every call on a file made through `sys`, which must outlive the file.
// Identifiers are 3 or more; a failed open gives -1.
// Modes: "w" and "w+" (text) and "wb" (binary): the file is written anew. Line ends are one
// byte. Output is buffered; every write and the close are checked, and a failure raises
// "Error writing <name>: <reason>". A file appears under its name only when fclose succeeded,
// replacing an earlier file of that name (see output_file.hpp); after a failure, and for a file
// not closed while its table lives, nothing of it appears and the earlier file stays.
// A FIFO, socket, device or directory at the name fails the open; a symbolic link there is
// replaced, never followed.
// When the open fails and `reason` is given, it is set to why ("File name too long", "it is a
// FIFO, not a regular file").
int fopen(FileTable& table, const std::string& name, std::string_view mode, SystemCalls& sys,
          std::string* reason = nullptr);
// Writes the formatted values to the file `fid`.
void fprintf(FileTable& table, int fid, const rt::Format& format,
             std::span<const rt::Array> values);
// Writes raw bytes to the file `fid`.
void fwrite_bytes(FileTable& table, int fid, std::string_view bytes);
// Writes every element of `value` in element order as a little-endian signed 16-bit integer,
// rounded to nearest (ties away from zero) and saturated at -32768 and 32767; NaN writes 0.
// Returns the number of values written. `progress(done, total)`, when set, is told the values
// written so far after each piece.
std::size_t fwrite_int16(
    FileTable& table, int fid, const rt::Array& value,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});
// The 16-bit integer fwrite_int16 writes for the value `v`.
std::int16_t to_int16(double v);
// Flushes and closes `fid`, then moves it to its name; raises on a failed flush, close or move.
void fclose(FileTable& table, int fid);

}  // namespace tapsift::platform
