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
#include <vector>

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

// Where the chunks of a chunked data set lie, as the library's chunk map gives them: the chunks'
// sizes and their grid (one entry a dimension), and for each chunk of the grid, row-major, the
// bytes of the file that hold it. A chunk absent from the map (never written) reads as fill
// values.
struct ChunkMap {
  std::vector<std::uint64_t> chunk;  // elements of a chunk along each dimension
  std::vector<std::uint64_t> grid;   // chunks along each dimension
  bool compressed = false;           // each present chunk is one compressed stream
  struct Entry {
    bool present = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes the file holds of it
  };
  std::vector<Entry> entries;

  // The grid position of entry `index`, as "(i, j, ...)".
  std::string position(std::uint64_t index) const;
};

// Checks the storage of the data set `sds_id` (of an HDF file, not netCDF, of `file_bytes`
// bytes) whose information is `info` and emptiness `emptiness`, before anything of it is read.
// Gives an empty text when the data set has no data element (never written) or its storage is
// consistent; otherwise what is wrong: a storage query of the library fails (emptiness, chunks;
// without chunks also compression, stored size and where the data lies), plain storage (one
// block, not chunked, compressed, external or with an unlimited dimension) holds another number
// of bytes than its dimensions and number type declare (fewer, for a coordinate variable, whose
// block may hold the other dimensions' scales too), or compressed data (not chunked) decodes to
// fewer. Of a chunked data set every chunk of the map is checked (see damaged_chunks), and the
// map is put in `chunks` when it is given.
std::string damaged_storage(std::int32_t sds_id, const HdfDataSetInfo& info,
                            const Emptiness& emptiness, std::uint64_t file_bytes,
                            ChunkMap* chunks = nullptr);

// What is wrong with the chunks of `map`, of a data set `data_set` of elements of
// `element_size` bytes in a file of `file_bytes` bytes; empty when nothing is. Every chunk
// present lies inside the file, no two overlap, and each holds, when stored as it is, the bytes
// of a whole chunk (an edge chunk is stored whole too); a compressed one holds at least one
// byte (what it decodes to is checked as it is decoded).
std::string damaged_chunks(const ChunkMap& map, const std::string& data_set,
                           std::uint64_t element_size, std::uint64_t file_bytes);

}  // namespace tapsift::platform
