#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdf4/direct_layout.hpp"
#include "runtime/array.hpp"
#include "runtime/file_contents.hpp"

namespace tapsift::platform {

// An identifier of the SD interface: of a file (0 or less: not opened) or of a data set.
using HdfId = std::int32_t;

struct HdfFileInfo {
  std::int32_t ndatasets = 0;
  std::int32_t nattrs = 0;  // attributes of the file itself
};

struct HdfDataSetInfo {
  std::string name;
  std::int32_t rank = 0;
  std::vector<std::int32_t> dims;  // `rank` sizes; the first counts the rows
  std::int32_t number_type = 0;    // as the file declares it (DFNT_...)
  std::int32_t nattrs = 0;
};

struct HdfAttrInfo {
  std::string name;
  std::int32_t number_type = 0;
  std::int32_t count = 0;
};

// A block of a data set, one entry per dimension in the order of its sizes: the 0-based first
// index and the number of elements. The numbers are the caller's as computed; the gateway
// refuses a block whose entries are not whole or that lies outside the data set.
struct HdfBlock {
  std::vector<double> start;
  std::vector<double> edges;
};

// Raises the Error readdata raises for a block that does not fit the data set `info`: "Could not
// read data set <name>: the start [..] and edges [..] must each have one number per dimension
// [..]." or "...: the block [..] + [..] lies outside its dimensions [..]."; returns when every
// entry is a whole number and the block lies inside.
void check_block(const HdfDataSetInfo& info, const HdfBlock& block);

// The HDF gateway: the operations of the HDF4 Scientific Data interface that the loader uses,
// under their SD names. Failures raise an Error naming the file or data set, except where an
// operation says otherwise. An identifier is valid from the operation that gave it until
// closeall.
class HdfGateway {
 public:
  virtual ~HdfGateway() = default;

  // Opens the file `file_name` for reading; gives its identifier, or -1 when it cannot be
  // opened (no error is raised). Raises an Error when the file is one that opens but is
  // damaged in a way that would make what is read from it differ from run to run.
  virtual HdfId start(const std::string& file_name) = 0;
  // From now on start(file_name) opens the file by `open_name`, another name of the same file
  // (its descriptor's entry under /proc, say): the library and the gateway's own reads are given
  // `open_name`, while every message keeps naming `file_name`, the name the user gave.
  virtual void open_as(const std::string& file_name, const std::string& open_name) = 0;
  // From now on the values readdata and readattr give have their elements put by `allocator`
  // (which must outlive its use here); on the heap again when it is null.
  virtual void allocate_from(rt::ByteAllocator* allocator) = 0;
  virtual HdfFileInfo fileinfo(HdfId sd_id) = 0;
  // The data set of index `index` (from 0) of the file.
  virtual HdfId select(HdfId sd_id, std::int32_t index) = 0;
  virtual HdfDataSetInfo getinfo(HdfId sds_id) = 0;
  // The elements of `block` as an array value of the data set's class, its dimensions the
  // block's edges in the same order (a rank-1 block of n elements is 1-by-n); the first
  // dimension counts the rows. A block with an edge 0 gives an empty value without a read. A
  // data set never written gives its fill values; one whose storage is damaged raises an Error
  // that refuses the whole file, before anything of it is read.
  virtual rt::Array readdata(HdfId sds_id, const HdfBlock& block) = 0;
  // The part of rows [row, row + rows) and columns [col, col + cols) of `block` of a
  // two-dimensional data set (no edge 0), as array elements of its class into `dst`, row by row
  // (each row's `cols` elements consecutive); nothing when `rows` is 0. Checked as readdata
  // checks `block`, in the same order, except that only the part read counts against memory.
  // Parts read in order decode each stored unit once: of a data set compressed as one stream,
  // bands of whole rows in increasing order; of one in chunks, parts that each cover the chunks
  // they cross whole, or bands of whole rows in increasing order (the chunks a row of a part
  // crosses are kept from one part to the next, and no more). Gives the data set's class.
  virtual rt::ClassId read_part(HdfId sds_id, const HdfBlock& block, std::uint64_t row,
                                std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                                void* dst);
  // Where the elements of the data set lie in its file, when it is two-dimensional, of a class
  // the gateway reads, and stored in the file itself as the elements are (in one block or in
  // chunks that are all written) or deflated (in chunks, or one block as one stream), so that
  // they can be read from the file's bytes
  // (hdf4/direct_read); nullopt otherwise, and for a gateway that cannot tell. The layout is
  // what the file declares: its reader checks it against the file before any read.
  virtual std::optional<DirectLayout> storage(HdfId /*sds_id*/) { return std::nullopt; }
  // How the data set's elements are stored, as its file declares it (chunks, compression and
  // the coder's parameters); nullopt when the library cannot tell, and for a gateway that does
  // not know.
  virtual std::optional<rt::DataSetStorage> describe_storage(HdfId /*sds_id*/) {
    return std::nullopt;
  }
  // The attribute of index `index` (from 0) of the data set, or of the file itself when
  // `sds_id` is the file's identifier (fileinfo's nattrs of them).
  virtual HdfAttrInfo attrinfo(HdfId sds_id, std::int32_t index) = 0;
  // The attribute's value (of a data set or of the file, as attrinfo) as a 1-by-count row (char
  // for character types); nullopt when it cannot be read (no error is raised).
  virtual std::optional<rt::Array> readattr(HdfId sds_id, std::int32_t index) = 0;
  // Ends every data set access and closes every file this gateway opened; raises after trying
  // all of them when one fails.
  virtual void closeall() = 0;
};

}  // namespace tapsift::platform
