#pragma once

#include <cstdint>
#include <span>

#include "files/system_calls.hpp"
#include "hdf4/hdf_gateway.hpp"
#include "hdfload/load_hdf_file.hpp"
#include "processes/child_process.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// load_hdf_file(hdf, args), run in a child process so that a fault of the HDF library on a damaged
// file (a crash, an abort, an endless loop) cannot take this process with it.
//
// Only a regular file is loaded: a directory, FIFO, socket or device is refused before anything
// opens it, and again by the child after its open (which cannot block), so a name that changes
// in between is caught too. The library reads the very file the child opened and checked.
//
// The child puts every array value it makes into memory shared with this process, and hands
// back only an index of the record, so the data is never copied: the record's values alias that
// memory, which stays mapped until the last of them goes.
//
// The child is bounded by the work it does, not by the time it waits: it may spend 2 s of CPU
// time, 1 s more per 32 MB of file and 1 s more per 8 MB of data it has made, so a loop of the
// library on a small file ends after 2 s while a large or slow load is never cut short. Only a
// child that shows no progress at all (neither computes nor reads) for 30 s is stopped by the clock
// (the environment variable TAPSIFT_LOAD_SECONDS replaces the 30). The child dies with this
// process.
//
// Gives exactly the record load_hdf_file gives, or raises exactly its Error; every message names
// the file as given. A file that is not regular raises "Could not read <file>: it is a FIFO, not
// a regular file." (or a directory, a socket, a character device, ...). When the child dies by a
// signal, ends without a result or reaches a bound, raises "Could not read <file>: the HDF
// library failed on it (...); the file is damaged or not an HDF4 file." or "... did not finish
// within N seconds; ...". Nothing is written to the console by the child.
//
// The file's status is taken before the child starts; after its reads the child finds the file,
// by its descriptor and by its name, still in that state, or raises "<file> changed while it was
// being read; run again.". A Time_Series stored as its elements are (uncompressed, in the file,
// two-dimensional, whole or in chunks all written) is not read: the record's value for it comes
// from a source on the file, opened by this process and compared with the same status (see
// platform::open_direct_source), so its elements are read only when they are used. Reads and
// status calls go through `sys`, which must outlive the record.
rt::Record load_hdf_file_isolated(platform::HdfGateway& hdf, std::span<const rt::Array> args);
// The same with `options` (a shape-only time history comes back as one; options'
// direct_time_series is the isolated load's own).
rt::Record load_hdf_file_isolated(platform::HdfGateway& hdf, std::span<const rt::Array> args,
                                  const LoadOptions& options,
                                  platform::SystemCalls& sys = platform::system_calls());

// The bounds of the load's child for a file of `file_size` bytes on a machine of `memory_bytes`
// of physical memory: the CPU time above (the 2^30 s added for the file at most), 125 ms more
// per MB of data made, the idle bound (`idle_seconds`, the value of TAPSIFT_LOAD_SECONDS, when it
// is a number above 0; 30 s otherwise) and a heap allowance of 1 GB plus 4 times the file, at
// most half the memory. The output arena is left for the caller to set.
platform::ChildBounds isolated_load_bounds(std::uint64_t file_size, std::uint64_t memory_bytes,
                                           const char* idle_seconds);

}  // namespace tapsift
