#pragma once

#include <span>

#include "platform/hdf_gateway.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Reads every data set of an HDF4 file, with its attributes, into a content record; every file
// access goes through `hdf`, which must stay live during the call.
//
// args: hdf_file_name, load_ts_flag, and in subset mode st, et, si, ei; exactly 2 or 6 of them.
// The flag (any case) decides what happens to the data set "Time_Series": "n" skips it and its
// attributes, "s" reads the block of taps st..et (tap numbers) and sample indices si..ei
// (1-based; -1 asks for the default), anything else reads it whole; each data set of that name
// is cut with the tap list as the file stores it, so the value kept (the last) and the tap list
// left in the record agree. Every other data set is read whole. The record starts with File_Name
// (empty until a data set of that name replaces it); then, per data set in index order, its
// readable attributes as "A_<data set>_<attribute>" and the data set itself. A failure raises an
// Error and ends the load, closing nothing; all HDF identifiers are closed (hdf.closeall) before a
// normal return.
rt::Record load_hdf_file(platform::HdfGateway& hdf, std::span<const rt::Array> args);

// What a load may leave out beyond what its arguments say.
struct LoadOptions {
  // The time history (unless the load flag skips it) is stored as a shape-only value
  // (shape_only.hpp) of its class and first two dimensions, with its attributes: the listing is
  // complete and not one sample is read.
  bool time_series_shape_only = false;
  // The isolated load shows its progress ("Reading <file>: NN%", the file's bytes the load has
  // read) on standard error at a terminal.
  bool progress = false;
};
rt::Record load_hdf_file(platform::HdfGateway& hdf, std::span<const rt::Array> args,
                         const LoadOptions& options);

}  // namespace tapsift
