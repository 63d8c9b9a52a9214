#pragma once

#include <span>

#include "platform/hdf_gateway.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// load_hdf_file(hdf, args), run in a child process so that a fault of the HDF library on a damaged
// file (a crash, an abort, an endless loop) cannot take this process with it.
//
// The child puts every array value it makes into memory shared with this process, and hands
// back only an index of the record, so the data is never copied: the record's values alias that
// memory, which stays mapped until the last of them goes. The child has a time bound of 30 s
// plus 1 s per 50 MB of file (the environment variable TAPSIFT_LOAD_SECONDS replaces the 30).
//
// Gives exactly the record load_hdf_file gives, or raises exactly its Error. When the child dies
// by a signal, ends without a result or runs out of time, raises "Could not read <file>: the HDF
// library failed on it (...); the file is damaged or not an HDF4 file." or "... did not finish
// within N seconds; ...". Nothing is written to the console by the child.
rt::Record load_hdf_file_isolated(rt::HdfGateway& hdf, std::span<const rt::Array> args);

}  // namespace tapsift
