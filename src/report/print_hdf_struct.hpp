#pragma once

#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Writes the info file `output_file_name`: one listing line per field of `pd` in record order
// (mode "c": each field other than Time_Series preceded by an empty line and followed by its
// content, images extracted as <base>_image<k>.jpg beside it). Then, after the info file is
// closed, exports Time_Series as ".asc", ".hex" or ".bin" beside it when `ts_write_flag` is
// "a", "h" or "b". `pd` is only read. Any failure (an open, a write, a missing field) raises an
// Error at that point; files complete before it stay as written.
void print_hdf_struct(const rt::Record& pd, const rt::Array& mode_flag,
                      const rt::Array& output_file_name, const rt::Array& ts_write_flag);

}  // namespace tapsift
