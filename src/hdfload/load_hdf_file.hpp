#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "hdf4/hdf_gateway.hpp"
#include "runtime/array.hpp"
#include "runtime/file_contents.hpp"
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

// What a Time_Series whose elements the gateway says lie in the file as they are
// (HdfGateway::storage), and whose block is not empty, is instead of its elements read now: the
// value direct(layout, start, edges) gives for the block of rows start[0] .. start[0] + edges[0] -
// 1 and columns start[1] .. start[1] + edges[1] - 1 (checked to lie inside the data set), or,
// when that gives nullopt, the block read through the gateway.
using DirectTimeSeries = std::function<std::optional<rt::Array>(
    const platform::DirectLayout& layout, const std::uint64_t start[2],
    const std::uint64_t edges[2])>;

// What a two-dimensional Time_Series that the gateway would read whole (the direct read does not
// serve it), and whose block is not empty, is instead of a value read now: the value
// library(sds_id, info, block) gives, read through `hdf` as it likes (in bands of rows, say), or,
// when that gives nullopt, the block read through the gateway.
using LibraryTimeSeries = std::function<std::optional<rt::Array>(
    platform::HdfGateway& hdf, platform::HdfId sds_id, const platform::HdfDataSetInfo& info,
    const platform::HdfBlock& block)>;

// What a load may leave out beyond what its arguments say.
struct LoadOptions {
  // The time history (unless the load flag skips it) is stored as a shape-only value
  // (shape_only.hpp) of its class and first two dimensions, with its attributes: the listing is
  // complete and not one sample is read.
  bool time_series_shape_only = false;
  // The isolated load shows its progress ("Reading <file>: NN%", the file's bytes the load has
  // read) on standard error at a terminal.
  bool progress = false;
  // When set (and the time history is not shape-only), a time history the direct read serves is
  // not read: see DirectTimeSeries.
  DirectTimeSeries direct_time_series;
  // When set (and the time history is not shape-only), a time history the gateway would read
  // whole may be read another way: see LibraryTimeSeries.
  LibraryTimeSeries library_time_series;
  // Where the isolated load keeps a large time history that the library decodes (in an unnamed
  // file of this directory, while the record's values use it); empty: $TMPDIR, or /tmp.
  std::string decode_directory;
  // The isolated load reads a time history the library decodes whole into memory when its block
  // holds at most this many bytes, and in bands into that file when it holds more.
  std::uint64_t decoded_whole_up_to = std::uint64_t{16} << 20;
  // Bytes of a band of rows decoded at a time into that file (at least one row; whole rows of
  // chunks where a row of them fits).
  std::uint64_t decoded_band_bytes = std::uint64_t{16} << 20;
  // When set, called when the file cannot be opened: why (the system's reason, or that its bytes
  // are no HDF4 file), the detail of that refusal.
  std::function<std::string()> why_not_opened;
  // When set, filled (from empty) with the file's own attributes and every data set the record
  // gets a value of, in file order, two of one name both: each with its own attributes and
  // storage, and its value as the load made it (the last of a name: the value the record holds,
  // a subset's tap list cut as the record's is). The record itself is the same either way.
  rt::FileContents* contents = nullptr;
};
rt::Record load_hdf_file(platform::HdfGateway& hdf, std::span<const rt::Array> args,
                         const LoadOptions& options);

}  // namespace tapsift
