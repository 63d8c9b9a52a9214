#pragma once

// Tells a damaged file from one whose data sets were never written, by what the file holds.
//
// A data set without a data element was never written and reads as fill values. One with a data
// element whose storage the library cannot describe, or whose stored bytes disagree with what it
// declares where the two must agree, is damage: the library would read bytes that are not the
// data set's (beyond the element, or beyond its own buffers), and give different values from run
// to run. Every HDF4 call is made on the calling thread.

#include <cstdint>
#include <string>

#include "hdf4/hdf_gateway.hpp"

namespace tapsift::platform {

// "Could not read <file>: <what>; the file is damaged or not an HDF4 file."
std::string damaged_file_message(const std::string& file, const std::string& what);

// Looks, before the SD interface opens `file_name` (which decodes every data set's storage
// description), at the descriptions of special storage (compressed, chunked, linked-block,
// external) among the elements the SD interface reads: one shorter than the shortest such
// description is damage, which the library would complete with bytes from its own memory.
// Gives what is wrong, or an empty text when nothing is (or when the file cannot be opened as an
// HDF file at all: the SD interface then says why, or reads it as a netCDF file).
std::string cut_short_storage(const std::string& file_name);

// What the library says of whether the data set `sds_id` (of an HDF file, not netCDF) has a
// data element. Asked before any other storage query of the data set: asked after its chunk
// query, it loses a little memory in the library. `failure` tells why the library could not say.
struct Emptiness {
  bool empty = false;
  std::string failure;
};
Emptiness data_set_emptiness(std::int32_t sds_id);

// Checks the storage of the data set `sds_id` (of an HDF file, not netCDF) whose information is
// `info` and emptiness `emptiness`, before anything of it is read. Gives an empty text when the
// data set has no data element (never written) or its storage is consistent; otherwise what is
// wrong: a storage query of the library fails (emptiness, chunks; without chunks also
// compression, stored size and where the data lies), plain storage (one block, not chunked,
// compressed, external or with an unlimited dimension) holds another number of bytes than its
// dimensions and number type declare (fewer, for a coordinate variable, whose block may hold the
// other dimensions' scales too), or compressed data (not chunked) decodes to fewer.
std::string damaged_storage(std::int32_t sds_id, const HdfDataSetInfo& info,
                            const Emptiness& emptiness);

}  // namespace tapsift::platform
