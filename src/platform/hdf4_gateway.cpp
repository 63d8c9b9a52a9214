#include "platform/hdf_gateway.hpp"

#include <mfhdf.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/error.hpp"

namespace tapsift::rt {
namespace {

// A read is done in blocks of at most this many bytes of file data, reordered into the result
// block by block, so a read needs little more memory than its result.
constexpr std::size_t kBlockBytes = std::size_t{8} << 20;
// Rows of a 2-D block at least, when the block must be cut along the columns too.
constexpr std::size_t kMinBlockRows = 32;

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

struct TypeInfo {
  ClassId cls;
  std::size_t file_size;  // bytes per element as the library hands it over
};

// The class of a number type (flags masked off); false for a type the gateway does not read.
bool type_info(int32 number_type, TypeInfo& out) {
  switch (number_type & DFNT_MASK) {
    case DFNT_CHAR8:
      out = {ClassId::kChar, 1};
      return true;
    case DFNT_UCHAR8:
    case DFNT_UINT8:
      out = {ClassId::kUInt8, 1};
      return true;
    case DFNT_INT8:
      out = {ClassId::kInt8, 1};
      return true;
    case DFNT_INT16:
      out = {ClassId::kInt16, 2};
      return true;
    case DFNT_UINT16:
      out = {ClassId::kUInt16, 2};
      return true;
    case DFNT_INT32:
      out = {ClassId::kInt32, 4};
      return true;
    case DFNT_UINT32:
      out = {ClassId::kUInt32, 4};
      return true;
    case DFNT_INT64:
      out = {ClassId::kInt64, 8};
      return true;
    case DFNT_UINT64:
      out = {ClassId::kUInt64, 8};
      return true;
    case DFNT_FLOAT32:
      out = {ClassId::kSingle, 4};
      return true;
    case DFNT_FLOAT64:
      out = {ClassId::kDouble, 8};
      return true;
    default:
      return false;
  }
}

std::string dims_text(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    double x = v[i];
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
      s += std::to_string(static_cast<long long>(x));
    } else {
      s += std::to_string(x);
    }
  }
  return s + "]";
}

// Fill values a data set may give beyond what its file stores: for a data set never written and
// for the chunks of a chunked one never written. Nothing in the file backs them, so a damaged
// header cannot make a read ask for more memory than this on their account.
constexpr std::uint64_t kFillAllowance = std::uint64_t{64} << 20;

// The most bytes one stored byte can give back under each compression method.
std::uint64_t expansion(comp_coder_t method) {
  switch (method) {
    case COMP_CODE_NONE:
      return 1;
    case COMP_CODE_RLE:
      return 65;  // a run of at most 130 equal bytes costs 2 bytes
    case COMP_CODE_SKPHUFF:
      return 8;  // a Huffman code has at least one bit per byte
    case COMP_CODE_NBIT:
      return 64;  // at least one stored bit per element of 64 bits
    case COMP_CODE_DEFLATE:
      return 1032;  // zlib's limit for deflate
    default:
      return 4096;  // szip's zero-block coding, and methods unknown
  }
}

const char* method_name(comp_coder_t method) {
  switch (method) {
    case COMP_CODE_RLE:
      return "RLE";
    case COMP_CODE_SKPHUFF:
      return "skipping-Huffman";
    case COMP_CODE_NBIT:
      return "N-bit";
    case COMP_CODE_DEFLATE:
      return "deflate";
    case COMP_CODE_SZIP:
      return "szip";
    default:
      return "compressed";
  }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// "123 MB" from 1 MB up, else "456 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes < (std::uint64_t{1} << 20)) return std::to_string(bytes) + " bytes";
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MB";
}

// A buffer that gives an Error, not an exception of another type, when it cannot be had.
std::unique_ptr<std::byte[]> allocate_block(std::size_t bytes) {
  std::byte* p = new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes];
  if (p == nullptr) {
    raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  return std::unique_ptr<std::byte[]>(p);
}

#if defined(__SSE2__)
// Transposes the 8-by-8 block of 16-bit elements at `in` (rows `m` apart) into `out` (columns
// `ld` apart).
inline void transpose_8x8_u16(const std::uint16_t* in, std::size_t m, std::uint16_t* out,
                              std::size_t ld) {
  auto load = [&](std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * m));
  };
  const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  const __m128i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
  const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  auto store = [&](std::size_t c, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * ld), v);
  };
  store(0, _mm_unpacklo_epi64(b0, b4));
  store(1, _mm_unpackhi_epi64(b0, b4));
  store(2, _mm_unpacklo_epi64(b1, b5));
  store(3, _mm_unpackhi_epi64(b1, b5));
  store(4, _mm_unpacklo_epi64(b2, b6));
  store(5, _mm_unpackhi_epi64(b2, b6));
  store(6, _mm_unpacklo_epi64(b3, b7));
  store(7, _mm_unpackhi_epi64(b3, b7));
}
#endif

// Element (k, j) of a row-major n-by-m block goes to dst[k + j * ld], for the columns j in
// [j_begin, j_end): the block's rows become consecutive elements of each column of the result.
// Tiles of 64 by 64 pass through a local buffer, so the block is read row-wise and the result
// written in runs of whole cache lines.
template <class Src, class Dst>
void reorder_2d(const Src* src, std::size_t n, std::size_t m, Dst* dst, std::size_t ld,
                std::size_t j_begin, std::size_t j_end) {
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Src, std::uint16_t> && std::is_same_v<Dst, std::uint16_t>) {
    // Whole 8-by-8 blocks with vector shuffles; the edges element by element below.
    const std::size_t n8 = n / 8 * 8;
    const std::size_t j8 = j_begin + (j_end - j_begin) / 8 * 8;
    for (std::size_t jb = j_begin; jb < j8; jb += 64) {
      const std::size_t je = std::min(j8, jb + 64);
      for (std::size_t k = 0; k < n8; k += 8) {
        for (std::size_t j = jb; j < je; j += 8) {
          transpose_8x8_u16(src + k * m + j, m, dst + j * ld + k, ld);
        }
      }
    }
    for (std::size_t j = j_begin; j < j_end; ++j) {
      const std::size_t k_from = j < j8 ? n8 : 0;
      for (std::size_t k = k_from; k < n; ++k) dst[j * ld + k] = src[k * m + j];
    }
    return;
  }
#endif
  constexpr std::size_t kJ = 64, kK = 64;
  Dst local[kJ * kK];
  for (std::size_t k0 = 0; k0 < n; k0 += kK) {
    const std::size_t kn = std::min(kK, n - k0);
    for (std::size_t j0 = j_begin; j0 < j_end; j0 += kJ) {
      const std::size_t jn = std::min(kJ, j_end - j0);
      for (std::size_t k = 0; k < kn; ++k) {
        const Src* in = src + (k0 + k) * m + j0;
        for (std::size_t j = 0; j < jn; ++j) local[j * kK + k] = static_cast<Dst>(in[j]);
      }
      for (std::size_t j = 0; j < jn; ++j) {
        std::memcpy(dst + (j0 + j) * ld + k0, local + j * kK, kn * sizeof(Dst));
      }
    }
  }
}

// Threads that reorder one block while the next is read; joined before their buffer is reused
// and before the read returns or fails.
class Reorderers {
 public:
  Reorderers() = default;
  ~Reorderers() { join(); }
  Reorderers(const Reorderers&) = delete;
  Reorderers& operator=(const Reorderers&) = delete;

  template <class Src, class Dst>
  void start(const Src* src, std::size_t n, std::size_t m, Dst* dst, std::size_t ld) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const std::size_t per = (m + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
      const std::size_t j0 = std::min(m, t * per), j1 = std::min(m, j0 + per);
      if (j0 == j1) continue;
      pool_.emplace_back([=] { reorder_2d(src, n, m, dst, ld, j0, j1); });
    }
  }
  void join() {
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

 private:
  std::vector<std::thread> pool_;
};

// `src` holds a row-major block of extents `ext` (rank r); element (i0 .. ir-1) goes to
// dst[sum of i_d * stride[d]].
template <class Src, class Dst>
void reorder_nd(const Src* src, const std::vector<std::size_t>& ext,
                const std::vector<std::size_t>& stride, Dst* dst) {
  std::size_t r = ext.size();
  std::size_t last = ext[r - 1];
  std::size_t last_stride = stride[r - 1];
  std::vector<std::size_t> idx(r, 0);
  std::size_t offset = 0;
  while (true) {
    Dst* out = dst + offset;
    for (std::size_t i = 0; i < last; ++i) out[i * last_stride] = static_cast<Dst>(src[i]);
    src += last;
    // Advance the odometer over all dimensions but the last.
    std::size_t d = r - 1;
    while (d > 0) {
      --d;
      ++idx[d];
      offset += stride[d];
      if (idx[d] < ext[d]) break;
      offset -= idx[d] * stride[d];
      idx[d] = 0;
      if (d == 0) return;
    }
    if (r == 1) return;
  }
}

// Calls `f(Src{}, Dst{})` with the element types of file data and result for `cls`; only the
// element sizes matter for numbers, char widens bytes to code units.
template <class F>
void visit_element(ClassId cls, F&& f) {
  switch (cls) {
    case ClassId::kChar:
      f(std::uint8_t{}, std::uint16_t{});
      return;
    case ClassId::kInt8:
    case ClassId::kUInt8:
      f(std::uint8_t{}, std::uint8_t{});
      return;
    case ClassId::kInt16:
    case ClassId::kUInt16:
      f(std::uint16_t{}, std::uint16_t{});
      return;
    case ClassId::kInt32:
    case ClassId::kUInt32:
    case ClassId::kSingle:
      f(std::uint32_t{}, std::uint32_t{});
      return;
    default:
      f(std::uint64_t{}, std::uint64_t{});
      return;
  }
}

class Hdf4Gateway final : public HdfGateway {
 public:
  Hdf4Gateway() = default;
  ~Hdf4Gateway() override {
    for (int32 id : datasets_) SDendaccess(id);
    for (const auto& f : files_) SDend(f.first);
  }
  Hdf4Gateway(const Hdf4Gateway&) = delete;
  Hdf4Gateway& operator=(const Hdf4Gateway&) = delete;

  std::vector<Array> call(std::string_view iface, std::span<const Array> args,
                          int nargout) override {
    if (args.empty() || !args[0].is_char()) {
      raise("The HDF gateway needs an operation name as its first argument.");
    }
    std::string op = args[0].text();
    std::vector<Array> out;
    if (iface == "SD") {
      out = sd(op, args);
    } else if (iface == "ML") {
      if (op != "closeall") raise("Unknown HDF ML operation: " + op);
      close_all();
      out = {Array()};
    } else {
      raise("Unknown HDF interface: " + std::string(iface));
    }
    out.resize(static_cast<std::size_t>(std::max(nargout, 1)));
    return out;
  }

 private:
  std::vector<Array> sd(const std::string& op, std::span<const Array> args) {
    if (op == "start") return start(args);
    if (op == "fileinfo") return fileinfo(args);
    if (op == "select") return select(args);
    if (op == "getinfo") return getinfo(args);
    if (op == "readdata") return readdata(args);
    if (op == "attrinfo") return attrinfo(args);
    if (op == "readattr") return readattr(args);
    raise("Unknown HDF SD operation: " + op);
  }

  static void need_args(std::span<const Array> args, std::size_t n, const std::string& op) {
    if (args.size() != n) {
      raise("HDF SD " + op + " needs " + std::to_string(n - 1) + " inputs, not " +
            std::to_string(args.size() - 1) + ".");
    }
  }

  static int32 int_arg(const Array& a, const std::string& op, const char* what) {
    if (a.is_char() || a.numel() != 1)
      raise("HDF SD " + op + ": the " + what + " must be a number.");
    double v = a.at(0);
    if (!(v == std::floor(v)) || v < std::numeric_limits<int32>::min() ||
        v > std::numeric_limits<int32>::max()) {
      raise("HDF SD " + op + ": the " + what + " must be a whole number.");
    }
    return static_cast<int32>(v);
  }

  std::string file_label(int32 sd_id) const {
    auto it = files_.find(sd_id);
    return it != files_.end() ? it->second : "with identifier " + std::to_string(sd_id);
  }
  std::string data_set_label(int32 sds_id) const {
    auto it = names_.find(sds_id);
    return it != names_.end() ? it->second : "with identifier " + std::to_string(sds_id);
  }

  std::vector<Array> start(std::span<const Array> args) {
    need_args(args, 3, "start");
    if (!args[1].is_char() || !args[2].is_char()) {
      raise("HDF SD start needs a file name and an access mode as text.");
    }
    std::string name = args[1].text();
    std::string mode = args[2].text();
    if (mode != "read" && mode != "rdonly") raise("HDF SD start: unsupported access mode " + mode);
    HEPclear();
    int32 id = SDstart(name.c_str(), DFACC_READ);
    if (id == FAIL) return {Array::number(-1)};
    files_[id] = name;
    return {Array::number(id)};
  }

  std::vector<Array> fileinfo(std::span<const Array> args) {
    need_args(args, 2, "fileinfo");
    int32 sd_id = int_arg(args[1], "fileinfo", "file identifier");
    int32 ndatasets = 0, nattrs = 0;
    HEPclear();
    if (SDfileinfo(sd_id, &ndatasets, &nattrs) == FAIL) {
      raise("Could not read the contents of file " + file_label(sd_id) + ": " + library_reason());
    }
    return {Array::number(ndatasets), Array::number(nattrs), Array::number(0)};
  }

  std::vector<Array> select(std::span<const Array> args) {
    need_args(args, 3, "select");
    int32 sd_id = int_arg(args[1], "select", "file identifier");
    int32 index = int_arg(args[2], "select", "data set index");
    HEPclear();
    int32 id = SDselect(sd_id, index);
    if (id == FAIL) {
      raise("Could not select data set " + std::to_string(index) + " of file " + file_label(sd_id) +
            ": " + library_reason());
    }
    if (std::find(datasets_.begin(), datasets_.end(), id) == datasets_.end()) {
      datasets_.push_back(id);
    }
    owners_[id] = sd_id;
    return {Array::number(id)};
  }

  struct Info {
    std::string name;
    std::vector<int32> dims;
    int32 number_type = 0;
    int32 nattrs = 0;
  };

  Info info(int32 sds_id) {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 rank = 0;
    Info r;
    HEPclear();
    if (SDgetinfo(sds_id, name, &rank, nullptr, &r.number_type, &r.nattrs) == FAIL) {
      raise("Could not read the information of data set " + data_set_label(sds_id) + ": " +
            library_reason());
    }
    r.name = name;
    names_[sds_id] = r.name;
    if (rank < 0 || rank > H4_MAX_VAR_DIMS) {
      raise("Could not read the information of data set " + r.name + ": its rank " +
            std::to_string(rank) + " lies outside 0 to " + std::to_string(H4_MAX_VAR_DIMS) + ".");
    }
    int32 dims[H4_MAX_VAR_DIMS] = {};
    HEPclear();
    if (SDgetinfo(sds_id, name, &rank, dims, &r.number_type, &r.nattrs) == FAIL) {
      raise("Could not read the information of data set " + r.name + ": " + library_reason());
    }
    if (rank < 0 || rank > H4_MAX_VAR_DIMS) raise("Data set " + r.name + " changed its rank.");
    for (int32 d = 0; d < rank; ++d) {
      if (dims[d] < 0) raise("Data set " + r.name + " reports a negative dimension.");
    }
    r.dims.assign(dims, dims + rank);
    return r;
  }

  std::vector<Array> getinfo(std::span<const Array> args) {
    need_args(args, 2, "getinfo");
    Info r = info(int_arg(args[1], "getinfo", "data set identifier"));
    std::vector<double> dims(r.dims.begin(), r.dims.end());
    return {Array::text(r.name),     Array::number(static_cast<double>(r.dims.size())),
            Array::row(dims),        Array::number(r.number_type),
            Array::number(r.nattrs), Array::number(0)};
  }

  static std::vector<double> vector_arg(const Array& a) {
    std::vector<double> v;
    if (!a.is_char()) {
      for (std::size_t i = 0; i < a.numel(); ++i) v.push_back(a.at(i));
    }
    return v;
  }

  std::vector<Array> readdata(std::span<const Array> args) {
    need_args(args, 5, "readdata");
    int32 sds_id = int_arg(args[1], "readdata", "data set identifier");
    Info r = info(sds_id);
    const std::string fail = "Could not read data set " + r.name + ": ";
    std::size_t rank = r.dims.size();
    if (!args[3].is_empty()) raise(fail + "a stride is not supported (give an empty one).");
    std::vector<double> start = vector_arg(args[2]);
    std::vector<double> edges = vector_arg(args[4]);
    std::vector<double> dims(r.dims.begin(), r.dims.end());
    if (args[2].is_char() || args[4].is_char() || start.size() != rank || edges.size() != rank) {
      raise(fail + "the start " + dims_text(start) + " and edges " + dims_text(edges) +
            " must each have one number per dimension " + dims_text(dims) + ".");
    }
    for (std::size_t d = 0; d < rank; ++d) {
      bool whole = std::isfinite(start[d]) && std::isfinite(edges[d]) &&
                   start[d] == std::floor(start[d]) && edges[d] == std::floor(edges[d]);
      if (!whole || start[d] < 0 || edges[d] < 0 || start[d] + edges[d] > dims[d]) {
        raise(fail + "the block " + dims_text(start) + " + " + dims_text(edges) +
              " lies outside its dimensions " + dims_text(dims) + ".");
      }
    }
    TypeInfo type;
    if (!type_info(r.number_type, type)) {
      raise(fail + "its number type " + std::to_string(r.number_type) + " is not supported.");
    }
    // A data set without dimensions holds nothing to read.
    if (rank == 0) return {Array::zeros(type.cls, {0, 0}), Array::number(0)};
    std::vector<int32> st(start.begin(), start.end());
    std::vector<int32> ed(edges.begin(), edges.end());
    Dims shape(ed.begin(), ed.end());
    if (rank == 1) shape.insert(shape.begin(), 1);
    std::size_t numel = checked_numel(shape);
    if (numel == 0) return {Array::zeros(type.cls, shape), Array::number(0)};
    check_plausible(sds_id, fail, saturating_mul(numel, type.file_size));
    Array result = Array::allocate(type.cls, shape);
    read_into(sds_id, r.name, type, st, ed, result.mutable_data());
    return {result, Array::number(0)};
  }

  // Bytes of the file holding data set `sds_id`; the largest value when it is not known.
  std::uint64_t file_bytes(int32 sds_id) const {
    auto owner = owners_.find(sds_id);
    if (owner == owners_.end()) return std::numeric_limits<std::uint64_t>::max();
    auto file = files_.find(owner->second);
    struct stat st {};
    if (file == files_.end() || stat(file->second.c_str(), &st) != 0 || st.st_size < 0) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Refuses, before any memory is asked for, a read of `bytes` bytes of file data that the data
  // set's stored bytes cannot give: more than the file for uncompressed data, more than the
  // stored bytes can expand to under the compression, more fill values than kFillAllowance
  // where nothing is stored, or more than the machine's memory.
  void check_plausible(int32 sds_id, const std::string& fail, std::uint64_t bytes) const {
    const std::uint64_t memory = physical_memory();
    if (bytes > memory) {
      raise(fail + "it claims " + std::to_string(bytes) + " bytes, more than this machine's " +
            "memory (" + size_text(memory) + ").");
    }
    // A data set without a data element (a dimension scale never given values, say) has no
    // stored size: it counts as never written.
    int32 stored = 0, uncompressed = 0;
    HEPclear();
    if (SDgetdatasize(sds_id, &stored, &uncompressed) == FAIL || stored < 0) stored = 0;
    comp_coder_t method = COMP_CODE_NONE;
    if (SDgetcomptype(sds_id, &method) == FAIL) method = COMP_CODE_NONE;
    HDF_CHUNK_DEF chunk{};
    int32 chunk_flags = HDF_NONE;
    if (SDgetchunkinfo(sds_id, &chunk, &chunk_flags) == FAIL) chunk_flags = HDF_NONE;
    HEPclear();
    const std::uint64_t file = file_bytes(sds_id);
    const std::uint64_t held = std::min<std::uint64_t>(static_cast<std::uint64_t>(stored), file);
    const bool chunked = (chunk_flags & HDF_CHUNK) != 0;
    if (held == 0) {
      if (bytes > kFillAllowance) {
        raise(fail + "it was never written and claims " + std::to_string(bytes) +
              " bytes of fill values, more than the " + size_text(kFillAllowance) +
              " allowed for them.");
      }
      return;
    }
    const std::uint64_t capacity =
        saturating_mul(held, expansion(method)) + (chunked ? kFillAllowance : 0);
    if (bytes <= capacity) return;
    const std::string claim = fail + "it claims " + std::to_string(bytes) + " bytes, more than ";
    if (method != COMP_CODE_NONE) {
      raise(claim + "its " + std::to_string(held) + " stored bytes of " + method_name(method) +
            " data can expand to.");
    }
    if (bytes > file) raise(claim + "the file can hold (" + size_text(file) + ").");
    raise(claim + "its " + std::to_string(held) + " stored bytes.");
  }

  static void read_block(int32 sds_id, const std::string& name, std::vector<int32>& start,
                         std::vector<int32>& edges, void* buffer) {
    HEPclear();
    if (SDreaddata(sds_id, start.data(), nullptr, edges.data(), buffer) == FAIL) {
      raise("Could not read data set " + name + ": " + library_reason());
    }
  }

  // Reads the block `start` + `edges` (no edge 0) into `dst`, in column order.
  static void read_into(int32 sds_id, const std::string& name, TypeInfo type,
                        const std::vector<int32>& start, const std::vector<int32>& edges,
                        void* dst) {
    std::size_t rank = edges.size();
    std::size_t budget = kBlockBytes / type.file_size;
    std::size_t longer = 0;  // dimensions with more than one element
    std::size_t p = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      if (edges[d] > 1) {
        ++longer;
        p = d;
      }
    }
    visit_element(type.cls, [&](auto src_tag, auto dst_tag) {
      using Src = decltype(src_tag);
      using Dst = decltype(dst_tag);
      Dst* out = static_cast<Dst*>(dst);
      std::vector<int32> st = start;
      std::vector<int32> ed = edges;
      if (longer <= 1) {
        // Row and column order agree: read runs along the one long dimension.
        std::size_t total = static_cast<std::size_t>(edges[p]);
        std::unique_ptr<std::byte[]> temp;
        if (!std::is_same_v<Src, Dst>) temp = allocate_block(std::min(total, budget) * sizeof(Src));
        for (std::size_t off = 0; off < total; off += budget) {
          std::size_t n = std::min(budget, total - off);
          st[p] = start[p] + static_cast<int32>(off);
          ed[p] = static_cast<int32>(n);
          if constexpr (std::is_same_v<Src, Dst>) {
            read_block(sds_id, name, st, ed, out + off);
          } else {
            read_block(sds_id, name, st, ed, temp.get());
            const Src* in = reinterpret_cast<const Src*>(temp.get());
            for (std::size_t i = 0; i < n; ++i) out[off + i] = static_cast<Dst>(in[i]);
          }
        }
        return;
      }
      // Blocks of n rows by m columns (by all of the further dimensions).
      std::size_t rows = static_cast<std::size_t>(edges[0]);
      std::size_t cols = static_cast<std::size_t>(edges[1]);
      std::size_t inner = 1;
      for (std::size_t d = 2; d < rank; ++d) inner *= static_cast<std::size_t>(edges[d]);
      std::size_t n, m;
      if (cols * inner * std::min(rows, kMinBlockRows) <= budget) {
        m = cols;
        n = std::min(rows, std::max<std::size_t>(1, budget / (cols * inner)));
      } else {
        n = std::min(rows, kMinBlockRows);
        m = std::min(cols, std::max<std::size_t>(1, budget / (n * inner)));
      }
      if (rank == 2) {
        // Whole cache lines of the result per block: a multiple of 64 rows where possible.
        if (n > 64 && n < rows) n -= n % 64;
        const std::size_t block_bytes = n * m * sizeof(Src);
        std::unique_ptr<std::byte[]> temp[2] = {allocate_block(block_bytes), nullptr};
        if (n < rows || m < cols) temp[1] = allocate_block(block_bytes);
        Reorderers reorder;
        int cur = 0;
        for (std::size_t r0 = 0; r0 < rows; r0 += n) {
          const std::size_t nr = std::min(n, rows - r0);
          for (std::size_t c0 = 0; c0 < cols; c0 += m) {
            const std::size_t nc = std::min(m, cols - c0);
            st[0] = start[0] + static_cast<int32>(r0);
            ed[0] = static_cast<int32>(nr);
            st[1] = start[1] + static_cast<int32>(c0);
            ed[1] = static_cast<int32>(nc);
            read_block(sds_id, name, st, ed, temp[cur].get());
            reorder.join();
            reorder.start(reinterpret_cast<const Src*>(temp[cur].get()), nr, nc,
                          out + r0 + c0 * rows, rows);
            cur ^= 1;
          }
        }
        reorder.join();
        return;
      }
      std::unique_ptr<std::byte[]> temp = allocate_block(n * m * inner * sizeof(Src));
      const Src* in = reinterpret_cast<const Src*>(temp.get());
      // Column-order strides of the result.
      std::vector<std::size_t> stride(rank);
      stride[0] = 1;
      for (std::size_t d = 1; d < rank; ++d) {
        stride[d] = stride[d - 1] * static_cast<std::size_t>(edges[d - 1]);
      }
      std::vector<std::size_t> ext(edges.begin(), edges.end());
      for (std::size_t r0 = 0; r0 < rows; r0 += n) {
        std::size_t nr = std::min(n, rows - r0);
        for (std::size_t c0 = 0; c0 < cols; c0 += m) {
          std::size_t nc = std::min(m, cols - c0);
          st[0] = start[0] + static_cast<int32>(r0);
          ed[0] = static_cast<int32>(nr);
          st[1] = start[1] + static_cast<int32>(c0);
          ed[1] = static_cast<int32>(nc);
          read_block(sds_id, name, st, ed, temp.get());
          ext[0] = nr;
          ext[1] = nc;
          reorder_nd(in, ext, stride, out + r0 + c0 * stride[1]);
        }
      }
    });
  }

  std::vector<Array> attrinfo(std::span<const Array> args) {
    need_args(args, 3, "attrinfo");
    int32 sds_id = int_arg(args[1], "attrinfo", "data set identifier");
    int32 index = int_arg(args[2], "attrinfo", "attribute index");
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 number_type = 0, count = 0;
    HEPclear();
    if (SDattrinfo(sds_id, index, name, &number_type, &count) == FAIL) {
      raise("Could not read attribute " + std::to_string(index) + " of data set " +
            data_set_label(sds_id) + ": " + library_reason());
    }
    return {Array::text(name), Array::number(number_type), Array::number(count), Array::number(0)};
  }

  // A read that fails gives an empty value and status -1; the caller leaves the attribute out.
  std::vector<Array> readattr(std::span<const Array> args) {
    need_args(args, 3, "readattr");
    int32 sds_id = int_arg(args[1], "readattr", "data set identifier");
    int32 index = int_arg(args[2], "readattr", "attribute index");
    const std::vector<Array> failed = {Array(), Array::number(-1)};
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 number_type = 0, count = 0;
    HEPclear();
    if (SDattrinfo(sds_id, index, name, &number_type, &count) == FAIL || count < 0) return failed;
    TypeInfo type;
    if (!type_info(number_type, type)) return failed;
    std::size_t n = static_cast<std::size_t>(count);
    // An attribute is stored whole in its file: a count the file cannot hold is damage.
    if (saturating_mul(n, type.file_size) > file_bytes(sds_id)) {
      return failed;
    }
    // One spare element: some library versions write a NUL after a text attribute.
    std::unique_ptr<std::byte[]> temp = allocate_block((n + 1) * type.file_size);
    HEPclear();
    if (SDreadattr(sds_id, index, temp.get()) == FAIL) return failed;
    Array value = Array::allocate(type.cls, {1, n});
    if (n == 0) return {value, Array::number(0)};
    if (type.cls == ClassId::kChar) {
      auto* out = static_cast<std::uint16_t*>(value.mutable_data());
      auto* in = reinterpret_cast<const unsigned char*>(temp.get());
      for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    } else {
      std::memcpy(value.mutable_data(), temp.get(), n * type.file_size);
    }
    return {value, Array::number(0)};
  }

  // Ends every data set access, then every file; raises after trying all when one fails.
  void close_all() {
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
    for (const auto& f : files_) {
      HEPclear();
      if (SDend(f.first) == FAIL && failure.empty()) {
        failure = "Could not close file " + f.second + ": " + library_reason();
      }
    }
    files_.clear();
    if (!failure.empty()) raise(failure);
  }

  std::map<int32, std::string> files_;  // open files: identifier -> name given
  std::vector<int32> datasets_;         // data set identifiers selected, still open
  std::map<int32, std::string> names_;  // data set identifier -> its name, once known
  std::map<int32, int32> owners_;       // data set identifier -> identifier of its file
};

HdfGateway* g_installed = nullptr;

}  // namespace

std::unique_ptr<HdfGateway> make_hdf4_gateway() { return std::make_unique<Hdf4Gateway>(); }

HdfGateway& gateway() {
  if (g_installed != nullptr) return *g_installed;
  // Made on first use and never destroyed: the library's own exit handler may already have run
  // when static objects go, so the process end releases what is still open.
  static HdfGateway* const process_gateway = make_hdf4_gateway().release();
  return *process_gateway;
}

ScopedGateway::ScopedGateway(HdfGateway& g) : previous_(g_installed) { g_installed = &g; }
ScopedGateway::~ScopedGateway() { g_installed = previous_; }

std::vector<Array> hdfsd(std::span<const Array> args, int nargout) {
  return gateway().call("SD", args, std::max(nargout, 1));
}

std::vector<Array> hdfml(std::span<const Array> args, int nargout) {
  if (nargout > 0) return gateway().call("ML", args, nargout);
  std::vector<Array> ans = gateway().call("ML", args, 1);
  if (ans.empty() || ans[0].is_empty()) return {};
  return {ans[0]};
}

}  // namespace tapsift::rt
