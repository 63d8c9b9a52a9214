#pragma once

#include <cstdint>
#include <string>

#include "files/system_calls.hpp"
#include "runtime/file_contents.hpp"
#include "runtime/record.hpp"
#include "terminal/console.hpp"

namespace tapsift {

// What a netCDF export says of its run beside the record.
struct NetcdfRun {
  int deflate = 0;                 // 0: contiguous; 1..9: chunks of one tap, shuffled and deflated
  std::uint64_t first_sample = 1;  // the 1-based index in the input of the first column loaded
  std::uint64_t sample_step = 1;   // and between the columns
  std::string source;              // the input's name, as given
  std::string history;             // the program's version and the options of the run
  // The input's contents beside the record (its own attributes, every data set in file order,
  // two of one name both); null: the record's data sets alone, and no attribute of the file.
  const rt::FileContents* contents = nullptr;
  bool progress = false;                                  // the progress line, at a terminal
  const platform::ProgressSink* progress_sink = nullptr;  // where it goes instead, if set
};

// Writes the record `pd` as the netCDF-4 file `name`, which appears only when whole (a named
// temporary of the run, locked by it, renamed at the end):
// - dimensions tap and sample, the rows and columns of Time_Series, with the coordinate variables
//   tap(tap) (Tap_Position_List, its class kept, when it has one entry per row) and
//   sample(sample) (the 1-based indices of the columns in the input: first_sample, then every
//   sample_step-th);
// - time_series(tap, sample) of the stored class, its attributes copied (those a reader acts on
//   under "hdf4_" and their name), scale_factor = Ts_Multiplier and add_offset = 0 (doubles)
//   when the record has a single number there, units from its Units attribute;
// - every other data set as a variable of its class and dimensions ("<name>_dim<k>"; a 1-by-n
//   value as one dimension of n), with its attributes;
// - the global attributes source and history.
// Names netCDF refuses are mapped by the rule of formats/netcdf_names.hpp. A record without
// Time_Series gives the other data sets alone. The time history's elements are read from their
// source as they are written, a block of whole rows at a time, the source checked unchanged
// before the first read and after the last. The temporary's calls go through `sys`; the library
// writes the file itself, by its name. Raises an Error naming `name` on any failure.
void write_netcdf(const rt::Record& pd, const std::string& name, const NetcdfRun& run,
                  platform::SystemCalls& sys);

}  // namespace tapsift
