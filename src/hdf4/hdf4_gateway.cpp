#include "hdf4/hdf4_gateway.hpp"

#include <sys/stat.h>

// SDgetdatainfo (mfdatainfo.h, included by mfhdf.h), the offsets and lengths of a data set's
// bytes, is declared only on request.
#define DATAINFO_MASTER
#include <mfhdf.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "files/input_file.hpp"
#include "hdf4/direct_read.hpp"
#include "hdf4/hdf4_storage.hpp"
#include "processes/parallel_reorder.hpp"
#include "processes/read_limits.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

// A read is done in blocks of at most this many bytes of file data, reordered into the result
// block by block, so a read needs little more memory than its result.
constexpr std::size_t kBlockBytes = std::size_t{8} << 20;
// Rows of a 2-D block at least, when the block must be cut along the columns too.
constexpr std::size_t kMinBlockRows = 32;
// Chunks of a data set at most for a direct read (16 bytes of plan each); one with more is read
// through the library.
constexpr std::uint64_t kMaxDirectChunks = std::uint64_t{1} << 20;

// The library's explanation of the failure of the call just made.
std::string library_reason() {
  // The stack holds the call's errors, most recent at level 1; the deepest is the first cause.
  std::string reason;
  for (int32 level = 1; level <= 32; ++level) {
    int16 code = HEvalue(level);
    if (code == DFE_NONE) break;
    reason = HEstring(static_cast<hdf_err_code_t>(code));
  }
  return reason.empty() ? "the HDF library reported a failure" : reason;
}

// The class each number type the gateway reads is given.
constexpr struct {
  int32 number_type;
  rt::ClassId cls;
} kClassOfType[] = {
    {DFNT_CHAR8, rt::ClassId::kChar},     {DFNT_UCHAR8, rt::ClassId::kUInt8},
    {DFNT_UINT8, rt::ClassId::kUInt8},    {DFNT_INT8, rt::ClassId::kInt8},
    {DFNT_INT16, rt::ClassId::kInt16},    {DFNT_UINT16, rt::ClassId::kUInt16},
    {DFNT_INT32, rt::ClassId::kInt32},    {DFNT_UINT32, rt::ClassId::kUInt32},
    {DFNT_INT64, rt::ClassId::kInt64},    {DFNT_UINT64, rt::ClassId::kUInt64},
    {DFNT_FLOAT32, rt::ClassId::kSingle}, {DFNT_FLOAT64, rt::ClassId::kDouble},
};

// The class of a number type (flags masked off); false for a type the gateway does not read.
bool class_of(int32 number_type, rt::ClassId& out) {
  for (const auto& entry : kClassOfType) {
    if (entry.number_type == (number_type & DFNT_MASK)) {
      out = entry.cls;
      return true;
    }
  }
  return false;
}

Compression compression_of(comp_coder_t method) {
  switch (method) {
    case COMP_CODE_NONE:
      return Compression::kNone;
    case COMP_CODE_RLE:
      return Compression::kRle;
    case COMP_CODE_SKPHUFF:
      return Compression::kSkippingHuffman;
    case COMP_CODE_NBIT:
      return Compression::kNbit;
    case COMP_CODE_DEFLATE:
      return Compression::kDeflate;
    case COMP_CODE_SZIP:
      return Compression::kSzip;
    default:
      return Compression::kOther;
  }
}

// A buffer that gives an Error, not an exception of another type, when it cannot be had.
std::unique_ptr<std::byte[]> allocate_block(std::size_t bytes) {
  std::byte* p = new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes];
  if (p == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  return std::unique_ptr<std::byte[]>(p);
}

void read_block(int32 sds_id, const std::string& name, std::vector<int32>& start,
                std::vector<int32>& edges, void* buffer) {
  HEPclear();
  if (SDreaddata(sds_id, start.data(), nullptr, edges.data(), buffer) == FAIL) {
    rt::raise("Could not read data set " + name + ": " + library_reason());
  }
}

// Reads the block `start` + `edges` of a data set whose edges are all 1 but the one of
// dimension `p`: row and column order agree, so runs along that dimension go straight to `dst`.
void read_runs(int32 sds_id, const std::string& name, kernels::ElementLayout layout,
               const std::vector<int32>& start, const std::vector<int32>& edges, std::size_t p,
               std::byte* dst) {
  const std::size_t budget = kBlockBytes / layout.file_size;
  const std::size_t total = static_cast<std::size_t>(edges[p]);
  const bool same = layout.file_size == layout.array_size;
  std::unique_ptr<std::byte[]> temp;
  if (!same) temp = allocate_block(std::min(total, budget) * layout.file_size);
  std::vector<int32> st = start;
  std::vector<int32> ed = edges;
  for (std::size_t off = 0; off < total; off += budget) {
    const std::size_t n = std::min(budget, total - off);
    st[p] = start[p] + static_cast<int32>(off);
    ed[p] = static_cast<int32>(n);
    std::byte* out = dst + off * layout.array_size;
    if (same) {
      read_block(sds_id, name, st, ed, out);
    } else {
      read_block(sds_id, name, st, ed, temp.get());
      kernels::convert_run(temp.get(), n, out, layout);
    }
  }
}

// The rows and columns of one block of a read cut along its first two dimensions.
struct BlockShape {
  std::size_t rows, cols;  // of the whole read
  std::size_t inner;       // elements of the further dimensions per (row, column)
  std::size_t n, m;        // rows and columns per block
};

// With `whole_rows`, every block spans all columns, so that the blocks follow one another in the
// file's element order: a data set compressed as one stream is then decoded once from start to
// end, not again from its start for every block.
BlockShape block_shape(const std::vector<int32>& edges, std::size_t file_size, bool whole_rows) {
  const std::size_t budget = kBlockBytes / file_size;
  BlockShape s{};
  s.rows = static_cast<std::size_t>(edges[0]);
  s.cols = static_cast<std::size_t>(edges[1]);
  s.inner = 1;
  for (std::size_t d = 2; d < edges.size(); ++d) s.inner *= static_cast<std::size_t>(edges[d]);
  if (whole_rows || s.cols * s.inner * std::min(s.rows, kMinBlockRows) <= budget) {
    s.m = s.cols;
    s.n = std::min(s.rows, std::max<std::size_t>(1, budget / (s.cols * s.inner)));
  } else {
    s.n = std::min(s.rows, kMinBlockRows);
    s.m = std::min(s.cols, std::max<std::size_t>(1, budget / (s.n * s.inner)));
  }
  return s;
}

// Calls block(st, ed, r0, nr, c0, nc) for each block of s.n rows by s.m columns of the first two
// dimensions of the read `start` + `edges`, in order: st and ed are the block's start and edges
// (modifiable, as the library takes them), rows [r0, r0 + nr) and columns [c0, c0 + nc) of the
// read.
template <class Block>
void for_each_block(const BlockShape& s, const std::vector<int32>& start,
                    const std::vector<int32>& edges, const Block& block) {
  std::vector<int32> st = start;
  std::vector<int32> ed = edges;
  for (std::size_t r0 = 0; r0 < s.rows; r0 += s.n) {
    const std::size_t nr = std::min(s.n, s.rows - r0);
    for (std::size_t c0 = 0; c0 < s.cols; c0 += s.m) {
      const std::size_t nc = std::min(s.m, s.cols - c0);
      st[0] = start[0] + static_cast<int32>(r0);
      ed[0] = static_cast<int32>(nr);
      st[1] = start[1] + static_cast<int32>(c0);
      ed[1] = static_cast<int32>(nc);
      block(st, ed, r0, nr, c0, nc);
    }
  }
}

// Reads a 2-D block in blocks of n rows by m columns into two buffers in turn: while threads
// reorder one into `dst` (column order), the next is read.
void read_2d_pipelined(int32 sds_id, const std::string& name, kernels::ElementLayout layout,
                       const std::vector<int32>& start, const std::vector<int32>& edges,
                       bool whole_rows, std::byte* dst) {
  BlockShape s = block_shape(edges, layout.file_size, whole_rows);
  // Whole cache lines of the result per block: a multiple of 64 rows where possible.
  if (s.n > 64 && s.n < s.rows) s.n -= s.n % 64;
  const std::size_t block_bytes = s.n * s.m * layout.file_size;
  std::unique_ptr<std::byte[]> temp[2] = {allocate_block(block_bytes), nullptr};
  if (s.n < s.rows || s.m < s.cols) temp[1] = allocate_block(block_bytes);
  ParallelReorder reorder;
  int cur = 0;
  for_each_block(s, start, edges,
                 [&](std::vector<int32>& st, std::vector<int32>& ed, std::size_t r0, std::size_t nr,
                     std::size_t c0, std::size_t nc) {
                   read_block(sds_id, name, st, ed, temp[cur].get());
                   reorder.join();
                   reorder.start(temp[cur].get(), nr, nc,
                                 dst + (r0 + c0 * s.rows) * layout.array_size, s.rows, layout);
                   cur ^= 1;
                 });
  reorder.join();
}

// Reads a block of rank 3 or more in blocks cut along its first two dimensions, each reordered
// into `dst` (column order) before the next is read.
void read_nd(int32 sds_id, const std::string& name, kernels::ElementLayout layout,
             const std::vector<int32>& start, const std::vector<int32>& edges, bool whole_rows,
             std::byte* dst) {
  const std::size_t rank = edges.size();
  const BlockShape s = block_shape(edges, layout.file_size, whole_rows);
  std::unique_ptr<std::byte[]> temp = allocate_block(s.n * s.m * s.inner * layout.file_size);
  // Column-order strides of the result.
  std::vector<std::size_t> stride(rank);
  stride[0] = 1;
  for (std::size_t d = 1; d < rank; ++d) {
    stride[d] = stride[d - 1] * static_cast<std::size_t>(edges[d - 1]);
  }
  std::vector<std::size_t> ext(edges.begin(), edges.end());
  for_each_block(s, start, edges,
                 [&](std::vector<int32>& st, std::vector<int32>& ed, std::size_t r0, std::size_t nr,
                     std::size_t c0, std::size_t nc) {
                   read_block(sds_id, name, st, ed, temp.get());
                   ext[0] = nr;
                   ext[1] = nc;
                   kernels::reorder_nd(temp.get(), ext, stride,
                                       dst + (r0 + c0 * stride[1]) * layout.array_size, layout);
                 });
}

// Reads the block `start` + `edges` (no edge 0) into `dst`, in column order; `whole_rows` for a
// data set stored as one compressed stream (see block_shape).
void read_into(int32 sds_id, const std::string& name, rt::ClassId cls,
               const std::vector<int32>& start, const std::vector<int32>& edges, bool whole_rows,
               void* dst) {
  const kernels::ElementLayout layout = kernels::library_layout(cls);
  std::byte* out = static_cast<std::byte*>(dst);
  std::size_t longer = 0;  // dimensions with more than one element
  std::size_t p = 0;
  for (std::size_t d = 0; d < edges.size(); ++d) {
    if (edges[d] > 1) {
      ++longer;
      p = d;
    }
  }
  if (longer <= 1) return read_runs(sds_id, name, layout, start, edges, p, out);
  if (edges.size() == 2) {
    return read_2d_pipelined(sds_id, name, layout, start, edges, whole_rows, out);
  }
  read_nd(sds_id, name, layout, start, edges, whole_rows, out);
}

// How a data set is stored: its chunks (flags HDF_NONE when it has none) and its compression;
// `known` is false when the library could not tell.
struct Storage {
  HDF_CHUNK_DEF chunk{};
  int32 chunk_flags = HDF_NONE;
  comp_coder_t method = COMP_CODE_NONE;
  bool known = true;
};

// The chunk sizes of a chunked data set, one per dimension: the chunk definition is a union, its
// lengths lie where the flags say.
const int32* chunk_lengths(const Storage& storage) {
  return (storage.chunk_flags & HDF_COMP) == HDF_COMP   ? storage.chunk.comp.chunk_lengths
         : (storage.chunk_flags & HDF_NBIT) == HDF_NBIT ? storage.chunk.nbit.chunk_lengths
                                                        : storage.chunk.chunk_lengths;
}

// The compression of a chunked data set is read from its chunk definition: SDgetcomptype on one
// loses a little memory in the library on every call.
Storage storage_of(int32 sds_id) {
  Storage s;
  if (SDgetchunkinfo(sds_id, &s.chunk, &s.chunk_flags) == FAIL) {
    s.chunk_flags = HDF_NONE;
    s.known = false;
  }
  if ((s.chunk_flags & HDF_CHUNK) != 0) {
    if ((s.chunk_flags & HDF_COMP) == HDF_COMP) {
      s.method = static_cast<comp_coder_t>(s.chunk.comp.comp_type);
    } else if ((s.chunk_flags & HDF_NBIT) == HDF_NBIT) {
      s.method = COMP_CODE_NBIT;
    }
  } else if (SDgetcomptype(sds_id, &s.method) == FAIL) {
    s.method = COMP_CODE_NONE;
    s.known = false;
  }
  return s;
}

class Hdf4Gateway final : public HdfGateway {
 public:
  explicit Hdf4Gateway(Hdf4Options options)
      : options_(options), sys_(options.system != nullptr ? *options.system : system_calls()) {}
  ~Hdf4Gateway() override {
    for (int32 id : datasets_) SDendaccess(id);
    for (const auto& f : files_) SDend(f.first);
  }
  Hdf4Gateway(const Hdf4Gateway&) = delete;
  Hdf4Gateway& operator=(const Hdf4Gateway&) = delete;

  HdfId start(const std::string& file_name) override {
    // Before the SD interface decodes any storage description, which it would complete from its
    // own memory when one is cut short.
    const std::string cut_short = cut_short_storage(file_name);
    if (!cut_short.empty()) rt::raise(damaged_file_message(file_name, cut_short));
    HEPclear();
    const auto alias = open_names_.find(file_name);
    const std::string& open_name = alias != open_names_.end() ? alias->second : file_name;
    int32 id = SDstart(open_name.c_str(), DFACC_READ);
    if (id == FAIL) return -1;
    files_[id] = open_name;
    shown_[id] = file_name;
    if (Hishdf(open_name.c_str())) hdf_files_.insert(id);
    HEPclear();
    return id;
  }

  void open_as(const std::string& file_name, const std::string& open_name) override {
    open_names_[file_name] = open_name;
  }

  void allocate_from(rt::ByteAllocator* allocator) override { allocator_ = allocator; }

  HdfFileInfo fileinfo(HdfId sd_id) override {
    HdfFileInfo r;
    HEPclear();
    if (SDfileinfo(sd_id, &r.ndatasets, &r.nattrs) == FAIL) {
      rt::raise("Could not read the contents of file " + file_label(sd_id) + ": " +
                library_reason());
    }
    return r;
  }

  HdfId select(HdfId sd_id, std::int32_t index) override {
    HEPclear();
    int32 id = SDselect(sd_id, index);
    if (id == FAIL) {
      rt::raise("Could not select data set " + std::to_string(index) + " of file " +
                file_label(sd_id) + ": " + library_reason());
    }
    if (std::find(datasets_.begin(), datasets_.end(), id) == datasets_.end()) {
      datasets_.push_back(id);
    }
    owners_[id] = sd_id;
    return id;
  }

  HdfDataSetInfo getinfo(HdfId sds_id) override {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 rank = 0;
    HdfDataSetInfo r;
    HEPclear();
    if (SDgetinfo(sds_id, name, &rank, nullptr, &r.number_type, &r.nattrs) == FAIL) {
      rt::raise("Could not read the information of data set " + data_set_label(sds_id) + ": " +
                library_reason());
    }
    r.name = name;
    names_[sds_id] = r.name;
    if (rank < 0 || rank > H4_MAX_VAR_DIMS) {
      rt::raise("Could not read the information of data set " + r.name + ": its rank " +
                std::to_string(rank) + " lies outside 0 to " + std::to_string(H4_MAX_VAR_DIMS) +
                ".");
    }
    int32 dims[H4_MAX_VAR_DIMS] = {};
    HEPclear();
    if (SDgetinfo(sds_id, name, &rank, dims, &r.number_type, &r.nattrs) == FAIL) {
      rt::raise("Could not read the information of data set " + r.name + ": " + library_reason());
    }
    if (rank < 0 || rank > H4_MAX_VAR_DIMS) rt::raise("Data set " + r.name + " changed its rank.");
    for (int32 d = 0; d < rank; ++d) {
      if (dims[d] < 0) rt::raise("Data set " + r.name + " reports a negative dimension.");
    }
    r.rank = rank;
    r.dims.assign(dims, dims + rank);
    return r;
  }

  rt::Array readdata(HdfId sds_id, const HdfBlock& block) override {
    const HdfDataSetInfo r = getinfo(sds_id);
    const std::string fail = "Could not read data set " + r.name + ": ";
    const std::size_t rank = r.dims.size();
    check_block(r, block);
    const std::vector<double>& start = block.start;
    const std::vector<double>& edges = block.edges;
    rt::ClassId cls;
    if (!class_of(r.number_type, cls)) {
      rt::raise(fail + "its number type " + std::to_string(r.number_type) + " is not supported.");
    }
    // A data set without dimensions holds nothing to read.
    if (rank == 0) return rt::Array::zeros(cls, {0, 0});
    std::vector<int32> st(start.begin(), start.end());
    std::vector<int32> ed(edges.begin(), edges.end());
    rt::Dims shape(ed.begin(), ed.end());
    if (rank == 1) shape.insert(shape.begin(), 1);
    const std::size_t numel = rt::checked_numel(shape);
    // A data set with elements is checked even for an empty block (its class and shape alone),
    // so that a file is refused the same way however much of it is asked for.
    const bool has_elements =
        std::all_of(r.dims.begin(), r.dims.end(), [](int32 d) { return d > 0; });
    const std::optional<Emptiness> emptiness = has_elements ? emptiness_of(sds_id) : std::nullopt;
    if (numel == 0) {
      if (emptiness) check_storage(sds_id, r, *emptiness);
      return rt::Array::zeros(cls, shape);
    }
    const StoredData stored = stored_data(sds_id);
    check_read_size(fail, saturating_mul(numel, kernels::library_layout(cls).file_size), stored);
    if (emptiness) check_storage(sds_id, r, *emptiness);
    rt::Array result = rt::Array::allocate(cls, shape, allocator_);
    if (!read_direct_if_plain(sds_id, r, st, ed, fail, result.mutable_data())) {
      const bool one_stream = stored.method != Compression::kNone && !stored.chunked;
      read_into(sds_id, r.name, cls, st, ed, one_stream, result.mutable_data());
    }
    return result;
  }

  rt::ClassId read_part(HdfId sds_id, const HdfBlock& block, std::uint64_t row, std::uint64_t rows,
                        std::uint64_t col, std::uint64_t cols, void* dst) override {
    const HdfDataSetInfo r = getinfo(sds_id);
    const std::string fail = "Could not read data set " + r.name + ": ";
    check_block(r, block);
    rt::ClassId cls;
    if (!class_of(r.number_type, cls)) {
      rt::raise(fail + "its number type " + std::to_string(r.number_type) + " is not supported.");
    }
    const auto block_rows = static_cast<std::uint64_t>(block.edges[0]);
    const auto block_cols = static_cast<std::uint64_t>(block.edges[1]);
    if (r.dims.size() != 2 || block_rows == 0 || block_cols == 0 || row > block_rows ||
        rows > block_rows - row || col > block_cols || cols > block_cols - col ||
        (rows != 0 && cols == 0)) {
      rt::raise("Internal error: a part read outside a two-dimensional block of data set " +
                r.name + ".");
    }
    const kernels::ElementLayout layout = kernels::library_layout(cls);
    const std::optional<Emptiness> emptiness = emptiness_of(sds_id);
    // The whole block's claim against what the file stores; only the part read against memory.
    const StoredData stored = stored_data(sds_id);
    StoredData on_disk = stored;
    on_disk.memory_bytes = std::numeric_limits<std::uint64_t>::max();
    check_read_size(fail, saturating_mul(saturating_mul(block_rows, block_cols), layout.file_size),
                    on_disk);
    check_read_size(fail, saturating_mul(rows * cols, layout.file_size), stored);
    if (emptiness) check_storage(sds_id, r, *emptiness);
    if (rows == 0) return cls;
    const auto first_col = static_cast<std::uint64_t>(block.start[1]) + col;
    if (stored.chunked) keep_chunks_across(sds_id, first_col, cols);
    // One call for the whole part: the library reads a stream on from where the last band
    // ended, and keeps the chunks a row of the part crosses for the bands that cross them again.
    std::vector<int32> st{static_cast<int32>(block.start[0] + static_cast<double>(row)),
                          static_cast<int32>(first_col)};
    std::vector<int32> ed{static_cast<int32>(rows), static_cast<int32>(cols)};
    if (layout.file_size == layout.array_size && !layout.swap_bytes) {
      read_block(sds_id, r.name, st, ed, dst);
      return cls;
    }
    const std::unique_ptr<std::byte[]> temp = allocate_block(rows * cols * layout.file_size);
    read_block(sds_id, r.name, st, ed, temp.get());
    kernels::convert_run(temp.get(), rows * cols, dst, layout);
    return cls;
  }

  std::optional<rt::DataSetStorage> describe_storage(HdfId sds_id) override {
    const Storage storage = storage_of(sds_id);
    HEPclear();
    if (!storage.known) return std::nullopt;
    rt::DataSetStorage r;
    comp_info info{};
    if ((storage.chunk_flags & HDF_CHUNK) != 0) {
      char name[H4_MAX_NC_NAME + 1] = {};
      int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, number_type = 0, nattrs = 0;
      if (SDgetinfo(sds_id, name, &rank, dims, &number_type, &nattrs) == FAIL || rank < 0 ||
          rank > H4_MAX_VAR_DIMS) {
        HEPclear();
        return std::nullopt;
      }
      const int32* lengths = chunk_lengths(storage);
      for (int32 d = 0; d < rank; ++d) r.chunk.push_back(static_cast<std::uint64_t>(lengths[d]));
      if ((storage.chunk_flags & HDF_COMP) == HDF_COMP) info = storage.chunk.comp.cinfo;
      if ((storage.chunk_flags & HDF_NBIT) == HDF_NBIT) {
        info.nbit.sign_ext = storage.chunk.nbit.sign_ext;
        info.nbit.fill_one = storage.chunk.nbit.fill_one;
        info.nbit.start_bit = storage.chunk.nbit.start_bit;
        info.nbit.bit_len = storage.chunk.nbit.bit_len;
      }
    } else {
      if (storage.method != COMP_CODE_NONE) {
        comp_coder_t method = COMP_CODE_NONE;
        if (SDgetcompinfo(sds_id, &method, &info) == FAIL) info = comp_info{};
      }
      // Asked only without chunks: the library loses a little memory on each such call for a
      // chunked data set, which cannot be external.
      const intn name_length = SDgetexternalinfo(sds_id, 0, nullptr, nullptr, nullptr);
      if (name_length > 0) {
        std::string file(static_cast<std::size_t>(name_length) + 1, '\0');
        int32 offset = 0, length = 0;
        if (SDgetexternalinfo(sds_id, static_cast<uintn>(file.size()), file.data(), &offset,
                              &length) > 0 &&
            offset >= 0) {
          file.resize(std::strlen(file.c_str()));
          r.external_file = file;
          r.external_offset = static_cast<std::uint64_t>(offset);
        }
      }
      // Records of an unlimited dimension in this file lie in linked blocks, however many were
      // appended.
      r.linked_blocks = r.external_file.empty() && SDisrecord(sds_id) == TRUE;
      HEPclear();
    }
    switch (storage.method) {
      case COMP_CODE_NONE:
        break;
      case COMP_CODE_DEFLATE:
        r.compression = "deflate";
        r.parameters = {{"level", info.deflate.level}};
        break;
      case COMP_CODE_RLE:
        r.compression = "rle";
        break;
      case COMP_CODE_SKPHUFF:
        r.compression = "skipping_huffman";
        r.parameters = {{"skip_size", info.skphuff.skp_size}};
        break;
      case COMP_CODE_NBIT:
        r.compression = "nbit";
        r.parameters = {{"sign_extend", info.nbit.sign_ext},
                        {"fill_one", info.nbit.fill_one},
                        {"start_bit", info.nbit.start_bit},
                        {"bit_length", info.nbit.bit_len}};
        break;
      case COMP_CODE_SZIP:
        r.compression = "szip";
        r.parameters = {{"options_mask", info.szip.options_mask},
                        {"pixels_per_block", info.szip.pixels_per_block}};
        break;
      default:
        r.compression = "coder " + std::to_string(static_cast<int>(storage.method));
        break;
    }
    return r;
  }

  HdfAttrInfo attrinfo(HdfId sds_id, std::int32_t index) override {
    char name[H4_MAX_NC_NAME + 1] = {};
    HdfAttrInfo r;
    HEPclear();
    if (SDattrinfo(sds_id, index, name, &r.number_type, &r.count) == FAIL) {
      rt::raise("Could not read attribute " + std::to_string(index) + " of " +
                (files_.count(sds_id) != 0 ? "the file" : "data set " + data_set_label(sds_id)) +
                ": " + library_reason());
    }
    r.name = name;
    return r;
  }

  std::optional<rt::Array> readattr(HdfId sds_id, std::int32_t index) override {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 number_type = 0, count = 0;
    HEPclear();
    if (SDattrinfo(sds_id, index, name, &number_type, &count) == FAIL || count < 0) {
      return std::nullopt;
    }
    rt::ClassId cls;
    if (!class_of(number_type, cls)) return std::nullopt;
    const kernels::ElementLayout layout = kernels::library_layout(cls);
    const std::size_t n = static_cast<std::size_t>(count);
    // An attribute is stored whole in its file: a count the file cannot hold is damage.
    if (saturating_mul(n, layout.file_size) > file_bytes(sds_id)) return std::nullopt;
    // One spare element: some library versions write a NUL after a text attribute.
    std::unique_ptr<std::byte[]> temp = allocate_block((n + 1) * layout.file_size);
    HEPclear();
    if (SDreadattr(sds_id, index, temp.get()) == FAIL) return std::nullopt;
    rt::Array value = rt::Array::allocate(cls, {1, n}, allocator_);
    if (n > 0) kernels::convert_run(temp.get(), n, value.mutable_data(), layout);
    return value;
  }

  void closeall() override {
    std::string failure;
    for (int32 id : datasets_) {
      HEPclear();
      if (SDendaccess(id) == FAIL && failure.empty()) {
        failure =
            "Could not end the access to data set " + data_set_label(id) + ": " + library_reason();
      }
    }
    datasets_.clear();
    names_.clear();
    owners_.clear();
    emptiness_.clear();
    damage_.clear();
    chunk_maps_.clear();
    chunks_kept_.clear();
    hdf_files_.clear();
    for (const auto& f : files_) {
      HEPclear();
      if (SDend(f.first) == FAIL && failure.empty()) {
        failure = "Could not close file " + file_label(f.first) + ": " + library_reason();
      }
    }
    files_.clear();
    shown_.clear();
    if (!failure.empty()) rt::raise(failure);
  }

  // Not in an external file: uncompressed in one block or in chunks that are all written (a chunk
  // never written reads as fill values), deflated chunks, or one block deflated as one stream.
  // A data set whose storage the file describes plainly but which is damaged otherwise is refused
  // here as readdata refuses it; one described wrongly has no layout (readdata then refuses it).
  std::optional<DirectLayout> storage(HdfId sds_id) override {
    const HdfDataSetInfo r = getinfo(sds_id);
    // Asked before the layout's storage queries (see emptiness_of).
    const bool has_elements =
        !r.dims.empty() && std::all_of(r.dims.begin(), r.dims.end(), [](int32 d) { return d > 0; });
    const std::optional<Emptiness> emptiness = has_elements ? emptiness_of(sds_id) : std::nullopt;
    HEPclear();
    std::optional<DirectLayout> layout = plain_layout(sds_id, r, emptiness);
    HEPclear();
    if (layout && layout->deflated && layout->unit_offsets.size() == 1 &&
        layout->unit_rows == layout->rows && layout->unit_cols == layout->cols) {
      // One stream: a claim beyond what its stored bytes can expand to is refused as readdata
      // refuses it.
      check_read_size("Could not read data set " + r.name + ": ",
                      saturating_mul(layout->rows * layout->cols, layout->elements.file_size),
                      stored_data(sds_id));
    }
    if (layout && emptiness) check_storage(sds_id, r, *emptiness);
    return layout;
  }

 private:
  std::optional<DirectLayout> plain_layout(int32 sds_id, const HdfDataSetInfo& r,
                                           const std::optional<Emptiness>& emptiness) const {
    if (r.dims.size() != 2 || r.dims[0] <= 0 || r.dims[1] <= 0) return std::nullopt;
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    rt::ClassId cls;
    if (!class_of(r.number_type, cls)) return std::nullopt;
    DirectLayout d;
    d.cls = cls;
    d.rows = static_cast<std::uint64_t>(r.dims[0]);
    d.cols = static_cast<std::uint64_t>(r.dims[1]);
    d.elements = kernels::library_layout(cls);
    // The file holds big-endian elements unless the type says little-endian or native.
    d.elements.swap_bytes =
        d.elements.file_size > 1 && (r.number_type & (DFNT_LITEND | DFNT_NATIVE)) == 0;
    const Storage storage = storage_of(sds_id);
    if (!storage.known) return std::nullopt;
    const int32 chunk_flags = storage.chunk_flags;
    // Deflated chunks, and a data set deflated as one stream, are decoded by the reader; other
    // compression by the library.
    const bool one_stream = (chunk_flags & HDF_CHUNK) == 0 && storage.method == COMP_CODE_DEFLATE;
    const bool deflated = one_stream || (chunk_flags == (HDF_CHUNK | HDF_COMP) &&
                                         storage.method == COMP_CODE_DEFLATE);
    if (storage.method != COMP_CODE_NONE && !deflated) return std::nullopt;
    const std::uint64_t fs = d.elements.file_size;
    if (one_stream) {
      // The stream is the compressed element's data: offset and length of its one block.
      int32 offset = 0, length = 0;
      if (SDgetexternalinfo(sds_id, 0, nullptr, nullptr, nullptr) != 0 ||
          SDgetdatainfo(sds_id, nullptr, 0, 0, nullptr, nullptr) != 1 ||
          SDgetdatainfo(sds_id, nullptr, 0, 1, &offset, &length) != 1 || offset < 0 ||
          length <= 0) {
        return std::nullopt;
      }
      d.deflated = true;
      d.unit_rows = d.rows;
      d.unit_cols = d.cols;
      d.unit_offsets = {static_cast<std::uint64_t>(offset)};
      d.unit_lengths = {static_cast<std::uint64_t>(length)};
      return d;
    }
    if (chunk_flags == HDF_NONE) {
      // Asked only here: a chunked data set cannot be external, and the library loses a little
      // memory on each such call for one.
      if (SDgetexternalinfo(sds_id, 0, nullptr, nullptr, nullptr) != 0) return std::nullopt;
      int32 offset = 0, length = 0;
      if (SDgetdatainfo(sds_id, nullptr, 0, 0, nullptr, nullptr) != 1 ||
          SDgetdatainfo(sds_id, nullptr, 0, 1, &offset, &length) != 1 || offset < 0 ||
          static_cast<std::uint64_t>(length) != saturating_mul(d.rows * d.cols, fs)) {
        return std::nullopt;
      }
      d.unit_rows = d.rows;
      d.unit_cols = d.cols;
      d.unit_offsets = {static_cast<std::uint64_t>(offset)};
      return d;
    }
    // Chunks are laid out as the checked chunk map says (see check_storage).
    if ((chunk_flags != HDF_CHUNK && !deflated) || !emptiness) return std::nullopt;
    check_storage(sds_id, r, *emptiness);
    const auto known = chunk_maps_.find(sds_id);
    if (known == chunk_maps_.end()) return std::nullopt;
    const ChunkMap& map = known->second;
    if (map.chunk.size() != 2 || map.compressed != deflated) return std::nullopt;
    d.deflated = deflated;
    d.chunked = true;
    d.unit_rows = map.chunk[0];
    d.unit_cols = map.chunk[1];
    if (saturating_mul(d.grid_rows(), d.grid_cols()) > kMaxDirectChunks ||
        map.entries.size() != d.grid_rows() * d.grid_cols()) {
      return std::nullopt;
    }
    const std::uint64_t chunk_bytes = saturating_mul(d.unit_rows * d.unit_cols, fs);
    d.unit_offsets.reserve(map.entries.size());
    std::optional<std::uint64_t> never_written;
    for (std::uint64_t k = 0; k < map.entries.size(); ++k) {
      const ChunkMap::Entry& e = map.entries[k];
      // A chunk never written reads as fill values: of plain chunks, the library gives them.
      if (!deflated && (!e.present || e.length != chunk_bytes)) return std::nullopt;
      if (!e.present && !never_written) never_written = k;
      d.unit_offsets.push_back(e.offset);
      if (deflated) d.unit_lengths.push_back(e.present ? e.length : 0);
    }
    if (never_written && !fill_of(sds_id, d, *never_written)) return std::nullopt;
    return d;
  }

  // The fill value of the deflated layout `d` of data set `sds_id` as the library reads it, in
  // the first element of unit `k`, which was never written; false when the library fails.
  bool fill_of(int32 sds_id, DirectLayout& d, std::uint64_t k) const {
    int32 start[2] = {static_cast<int32>(k / d.grid_cols() * d.unit_rows),
                      static_cast<int32>(k % d.grid_cols() * d.unit_cols)};
    int32 edges[2] = {1, 1};
    std::byte element[sizeof d.fill] = {};
    HEPclear();
    if (SDreaddata(sds_id, start, nullptr, edges, element) == FAIL) return false;
    HEPclear();
    // As the file would store it.
    if (d.elements.swap_bytes) std::reverse(element, element + d.elements.file_size);
    std::memcpy(&d.fill, element, sizeof d.fill);
    return true;
  }

  // Reads the block straight from the file's bytes when the data set lies there as it is and
  // every part of it lies inside the file; false (nothing read) otherwise.
  bool read_direct_if_plain(int32 sds_id, const HdfDataSetInfo& r, const std::vector<int32>& start,
                            const std::vector<int32>& edges, const std::string& fail, void* dst) {
    if (!options_.direct_reads || r.dims.size() != 2) return false;
    const auto owner = owners_.find(sds_id);
    const auto file = owner == owners_.end() ? files_.end() : files_.find(owner->second);
    if (file == files_.end()) return false;
    const std::optional<DirectLayout> layout = storage(sds_id);
    if (!layout) return false;
    const InputFile input(sys_, file->second);
    if (!input.is_open()) return false;
    const std::uint64_t block_start[2] = {static_cast<std::uint64_t>(start[0]),
                                          static_cast<std::uint64_t>(start[1])};
    const std::uint64_t block_edges[2] = {static_cast<std::uint64_t>(edges[0]),
                                          static_cast<std::uint64_t>(edges[1])};
    const std::optional<DirectPlan> plan =
        plan_direct_read(sys_, input.fd(), *layout, block_start, block_edges);
    if (!plan) return false;
    read_direct(sys_, input.fd(), *plan, dst, fail, {file_label(owner->second), r.name});
    if (options_.direct_read_count != nullptr) ++*options_.direct_read_count;
    return true;
  }

  // Whether data set `sds_id` has a data element, asked before its other storage queries (see
  // data_set_emptiness); nullopt for a data set of a netCDF file, which is taken as the library
  // reads it.
  std::optional<Emptiness> emptiness_of(int32 sds_id) const {
    const auto owner = owners_.find(sds_id);
    if (owner == owners_.end() || hdf_files_.count(owner->second) == 0) return std::nullopt;
    // Asked once per data set: a second query comes after storage queries.
    const auto known = emptiness_.find(sds_id);
    if (known != emptiness_.end()) return known->second;
    return emptiness_[sds_id] = data_set_emptiness(sds_id);
  }

  // Refuses the file of data set `sds_id` (information `r`, emptiness `emptiness`) as damaged
  // when the storage of the data set is (see damaged_storage).
  // Checked once per data set; a chunked one's map is kept for its layout.
  void check_storage(int32 sds_id, const HdfDataSetInfo& r, const Emptiness& emptiness) const {
    auto known = damage_.find(sds_id);
    if (known == damage_.end()) {
      ChunkMap map;
      known =
          damage_.emplace(sds_id, damaged_storage(sds_id, r, emptiness, file_bytes(sds_id), &map))
              .first;
      if (known->second.empty() && !map.grid.empty()) chunk_maps_[sds_id] = std::move(map);
    }
    HEPclear();
    if (!known->second.empty()) {
      rt::raise(damaged_file_message(file_label(owners_.at(sds_id)), known->second));
    }
  }

  std::string file_label(int32 sd_id) const {
    auto it = shown_.find(sd_id);
    return it != shown_.end() ? it->second : "with identifier " + std::to_string(sd_id);
  }
  std::string data_set_label(int32 sds_id) const {
    auto it = names_.find(sds_id);
    return it != names_.end() ? it->second : "with identifier " + std::to_string(sds_id);
  }

  // Bytes of the file holding data set `sds_id` (or of the file `sds_id`); the largest value
  // when it is not known.
  std::uint64_t file_bytes(int32 sds_id) const {
    auto owner = owners_.find(sds_id);
    if (owner == owners_.end() && files_.count(sds_id) == 0) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    auto file = files_.find(owner != owners_.end() ? owner->second : sds_id);
    struct stat st {};
    if (file == files_.end() || stat(file->second.c_str(), &st) != 0 || st.st_size < 0) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  // The library's cache of decoded chunks of the two-dimensional data set `sds_id` set to hold
  // the chunks a row of the columns [col, col + cols) crosses, no more.
  void keep_chunks_across(int32 sds_id, std::uint64_t col, std::uint64_t cols) {
    const Storage storage = storage_of(sds_id);
    HEPclear();
    if ((storage.chunk_flags & HDF_CHUNK) == 0) return;
    const int32 across = chunk_lengths(storage)[1];
    if (across <= 0 || cols == 0) return;
    const auto chunk = static_cast<std::uint64_t>(across);
    const auto crossed = static_cast<int32>((col + cols - 1) / chunk - col / chunk + 1);
    const auto kept = chunks_kept_.find(sds_id);
    if (kept != chunks_kept_.end() && kept->second == crossed) return;
    if (SDsetchunkcache(sds_id, crossed, 0) != FAIL) chunks_kept_[sds_id] = crossed;
    HEPclear();
  }

  // What the file says of the stored bytes of data set `sds_id`. A data set without a data
  // element (a dimension scale never given values, say) has no stored size: it counts as never
  // written.
  StoredData stored_data(int32 sds_id) const {
    StoredData s;
    const MemoryBound memory = memory_bound();
    s.memory_bytes = memory.bytes;
    s.memory_what = memory.what;
    int32 stored = 0, uncompressed = 0;
    HEPclear();
    if (SDgetdatasize(sds_id, &stored, &uncompressed) == FAIL || stored < 0) stored = 0;
    const Storage storage = storage_of(sds_id);
    HEPclear();
    s.stored_bytes = static_cast<std::uint64_t>(stored);
    s.method = compression_of(storage.method);
    s.chunked = (storage.chunk_flags & HDF_CHUNK) != 0;
    s.file_bytes = file_bytes(sds_id);
    return s;
  }

  Hdf4Options options_;
  SystemCalls& sys_;
  std::map<int32, std::string> files_;  // open files: identifier -> name opened by
  std::map<int32, std::string> shown_;  // open files: identifier -> name shown (the user's)
  std::map<std::string, std::string> open_names_;  // name shown -> name to open by (open_as)
  rt::ByteAllocator* allocator_ = nullptr;         // where values go (allocate_from); the heap
  std::vector<int32> datasets_;                    // data set identifiers selected, still open
  std::map<int32, std::string> names_;             // data set identifier -> its name, once known
  std::map<int32, int32> owners_;                  // data set identifier -> identifier of its file
  mutable std::map<int32, Emptiness> emptiness_;   // data set identifier -> its emptiness
  mutable std::map<int32, std::string> damage_;    // data set identifier -> what is damaged
  mutable std::map<int32, ChunkMap> chunk_maps_;   // data set identifier -> its checked chunks
  std::map<int32, int32> chunks_kept_;  // data set identifier -> chunks its library cache holds
  std::set<int32> hdf_files_;           // open files that are HDF files (not netCDF)
};

}  // namespace

std::unique_ptr<HdfGateway> make_hdf4_gateway(Hdf4Options options) {
  return std::make_unique<Hdf4Gateway>(options);
}

}  // namespace tapsift::platform
