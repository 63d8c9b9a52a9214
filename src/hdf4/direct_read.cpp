#include "hdf4/direct_read.hpp"

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "hdf4/hdf4_storage.hpp"
#include "processes/kept_buffers.hpp"
#include "processes/read_limits.hpp"
#include "processes/threads.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

// The most a deflated unit may decode to: a chunk of the library holds fewer bytes than this.
constexpr std::uint64_t kMaxUnitBytes = std::uint64_t{1} << 31;
static_assert(sizeof(DirectLayout::fill) >= 8, "a fill element of any class");
// Decoded units a streamed source keeps for the reads that come next, in bytes at least (more
// when a row of units is larger: see DecodedUnits).
constexpr std::uint64_t kDecodedBytes = std::uint64_t{8} << 20;
// Two rows of units that fit in this are kept at once: the next row is decoded ahead, on threads
// of its own, while one is read.
constexpr std::uint64_t kAheadBytes = std::uint64_t{32} << 20;
// Threads that decode the units one read covers whole, at most (the calling one among them): a
// few for a column of units, the reads of a binary export's bands, made several at once; more
// for a read of more units (all of them, when the units are whole rows), made alone.
constexpr unsigned kWholeUnitThreads = 2;
constexpr std::size_t kManyUnits = 16;
constexpr unsigned kManyUnitThreads = 8;
// Threads that decode the units of a row of units a read needs, or the next row ahead, at most:
// as many as keep ahead of a text export writing the row read meanwhile (each holds a decoder's
// buffers, and more hold memory for no speed).
constexpr unsigned kRowThreads = 3;

// A layout deflated as one stream larger than this is decoded in order, a window of rows at a
// time (StreamDecoder), never whole.
constexpr std::uint64_t kStreamAbove = kDecodedBytes;
// The rows of such a stream kept decoded, in bytes at least (one row when a row is larger), and
// the piece of the stream read from the file at a time.
constexpr std::uint64_t kStreamWindowBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kStreamReadBytes = std::uint64_t{1} << 20;

// One stream, and deflated units whose bands of columns across all rows (a column of units)
// hold more than this, are copied decoded for a reader of such bands (decoded_copy), in bands of
// rows of about kCopyBandBytes.
constexpr std::uint64_t kCopyAbove = std::uint64_t{16} << 20;
constexpr std::uint64_t kCopyBandBytes = std::uint64_t{16} << 20;

// What read_rect gives when a deflated unit does not decode to its bytes (the reason in the
// decoder's `what`): never an errno.
constexpr int kDamagedUnit = -1;

std::unique_ptr<std::byte[]> buffer_of(std::uint64_t bytes) {
  std::unique_ptr<std::byte[]> p(new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes]);
  if (p == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  return p;
}

// A buffer of `bytes` bytes of its own pages, given back to the system when the last holder lets
// go of it: units decoded on one thread and given up on another do not stay in the C library's
// heaps.
std::shared_ptr<std::byte[]> unit_buffer(std::uint64_t bytes) {
  const std::size_t size = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p),
                                      [size](std::byte* q) { munmap(q, size); });
}

// Decodes the units of a deflated layout on one thread: reads a unit's stream where the file
// holds it and decodes it into exactly the unit's bytes. Not shared between threads.
class UnitDecoder {
 public:
  UnitDecoder() : decompressor_(libdeflate_alloc_decompressor()) {
    if (decompressor_ == nullptr) rt::raise("Out of memory: could not start a decoder.");
  }
  ~UnitDecoder() { libdeflate_free_decompressor(decompressor_); }
  UnitDecoder(const UnitDecoder&) = delete;
  UnitDecoder& operator=(const UnitDecoder&) = delete;

  // Unit `k` of `l` into `out` (l.unit_bytes() bytes). Returns 0, the error of the read that
  // failed (ENODATA when the file ended first), or kDamagedUnit with what() saying how the
  // stream fails to give the unit's bytes.
  int decode(SystemCalls& sys, int fd, const DirectLayout& l, std::uint64_t k, std::byte* out) {
    const std::uint64_t length = l.unit_lengths[k];
    const std::uint64_t want = l.unit_bytes();
    if (length == 0) {
      const std::size_t fs = l.elements.file_size;
      for (std::uint64_t i = 0; i < want; i += fs) std::memcpy(out + i, &l.fill, fs);
      return 0;
    }
    if (length > capacity_) {
      in_ = buffer_of(length);
      capacity_ = length;
    }
    if (int error = pread_all(sys, fd, in_.get(), length, l.unit_offsets[k])) return error;
    std::size_t got = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(decompressor_, in_.get(), length, out, want, &got);
    // Given where to put the length decoded, the decoder reports a short stream as a success.
    switch (result) {
      case LIBDEFLATE_SUCCESS:
        if (got == want) return 0;
        fault_ = " decodes to " + std::to_string(got) + " bytes where its size and type require " +
                 std::to_string(want);
        break;
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        fault_ = " decodes to more than the " + std::to_string(want) +
                 " bytes its size and type require";
        break;
      default:
        fault_ = " is not a whole deflated stream";
        break;
    }
    unit_ = k;
    grid_cols_ = l.grid_cols();
    chunked_ = l.chunked;
    return kDamagedUnit;
  }

  // What the last decode that gave kDamagedUnit found, for data set `data_set`: the chunk, or
  // the data set's deflated data when it is one block.
  std::string what(const std::string& data_set) const {
    if (!chunked_) return "the deflated data of data set " + data_set + fault_;
    return "chunk (" + std::to_string(unit_ / grid_cols_) + ", " +
           std::to_string(unit_ % grid_cols_) + ") of data set " + data_set + fault_;
  }

 private:
  libdeflate_decompressor* decompressor_;
  std::unique_ptr<std::byte[]> in_;
  std::uint64_t capacity_ = 0;
  std::uint64_t unit_ = 0, grid_cols_ = 1;
  bool chunked_ = false;
  std::string fault_;
};

// Copies rows [ra, rb) by columns [ca, cb) of the decoded unit (gi, gj) of `l`, whose bytes are
// `unit`, to the block of rows [row, ..) by columns [col, col + cols) in `dst`: row by row when
// `row_major`, else in column order with leading dimension `ld`.
void copy_from_unit(const DirectLayout& l, const std::byte* unit, std::uint64_t gi,
                    std::uint64_t gj, std::uint64_t ra, std::uint64_t rb, std::uint64_t ca,
                    std::uint64_t cb, std::uint64_t row, std::uint64_t col, std::uint64_t cols,
                    std::byte* dst, bool row_major, std::uint64_t ld) {
  const kernels::ElementLayout& e = l.elements;
  const std::uint64_t ur0 = gi * l.unit_rows, uc0 = gj * l.unit_cols;
  const std::byte* src = unit + ((ra - ur0) * l.unit_cols + (ca - uc0)) * e.file_size;
  if (row_major) {
    for (std::uint64_t r = ra; r < rb; ++r) {
      kernels::convert_run(src + (r - ra) * l.unit_cols * e.file_size, cb - ca,
                           dst + ((r - row) * cols + (ca - col)) * e.array_size, e);
    }
    return;
  }
  kernels::reorder_2d_strided(src, rb - ra, l.unit_cols,
                              dst + ((ra - row) + (ca - col) * ld) * e.array_size, ld, 0, cb - ca,
                              e);
}

// Calls visit(k, gi, gj, ra, rb, ca, cb) for each unit k = (gi, gj) of `l` that the block of
// rows [row, row + rows) by columns [col, col + cols) crosses, row of units by row of units,
// with the rows [ra, rb) and columns [ca, cb) of the block that lie in it.
template <class Visit>
int for_each_unit(const DirectLayout& l, std::uint64_t row, std::uint64_t rows, std::uint64_t col,
                  std::uint64_t cols, const Visit& visit) {
  for (std::uint64_t gi = row / l.unit_rows; gi * l.unit_rows < row + rows; ++gi) {
    const std::uint64_t ra = std::max(row, gi * l.unit_rows);
    const std::uint64_t rb = std::min(row + rows, (gi + 1) * l.unit_rows);
    for (std::uint64_t gj = col / l.unit_cols; gj * l.unit_cols < col + cols; ++gj) {
      const std::uint64_t ca = std::max(col, gj * l.unit_cols);
      const std::uint64_t cb = std::min(col + cols, (gj + 1) * l.unit_cols);
      if (int error = visit(gi * l.grid_cols() + gj, gi, gj, ra, rb, ca, cb)) return error;
    }
  }
  return 0;
}

// read_rect of a deflated layout: each unit the block crosses decoded whole by `decoder`.
int read_deflated(SystemCalls& sys, int fd, const DirectLayout& l, UnitDecoder& decoder,
                  std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                  std::byte* dst, bool row_major, std::uint64_t ld) {
  const std::unique_ptr<std::byte[]> unit = buffer_of(l.unit_bytes());
  return for_each_unit(l, row, rows, col, cols,
                       [&](std::uint64_t k, std::uint64_t gi, std::uint64_t gj, std::uint64_t ra,
                           std::uint64_t rb, std::uint64_t ca, std::uint64_t cb) {
                         if (int error = decoder.decode(sys, fd, l, k, unit.get())) return error;
                         copy_from_unit(l, unit.get(), gi, gj, ra, rb, ca, cb, row, col, cols, dst,
                                        row_major, ld);
                         return 0;
                       });
}

// Whether `l` is one deflated stream decoded in order (StreamDecoder) rather than whole.
bool is_stream(const DirectLayout& l) {
  return l.deflated && l.unit_offsets.size() == 1 && l.unit_rows == l.rows &&
         l.unit_cols == l.cols && l.unit_lengths.size() == 1 && l.unit_lengths[0] != 0 &&
         saturating_mul(l.rows * l.cols, l.elements.file_size) > kStreamAbove;
}

// ISA-L's inflate, which decodes a long stream about 1.7 times as fast as zlib's: opened with
// dlopen when the first stream decoder starts, so that a run that decodes no such stream does not
// load it. Raises when the library or one of its functions cannot be had.
struct IsalInflate {
  void (*init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
};

const IsalInflate& isal_inflate() {
  struct Opened {
    IsalInflate functions;
    std::string error;  // empty when both were found
  };
  // Opened once; the library stays loaded to the end of the process.
  static const Opened opened = [] {
    constexpr const char* kLibrary = "libisal.so.2";
    Opened o;
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      o.error = why != nullptr ? why : std::string("cannot open ") + kLibrary;
      return o;
    }
    o.functions.init =
        reinterpret_cast<void (*)(inflate_state*)>(::dlsym(library, "isal_inflate_init"));
    o.functions.inflate =
        reinterpret_cast<int (*)(inflate_state*)>(::dlsym(library, "isal_inflate"));
    if (o.functions.init == nullptr || o.functions.inflate == nullptr) {
      o.error = std::string(kLibrary) + " lacks isal_inflate_init or isal_inflate";
    }
    return o;
  }();
  if (!opened.error.empty())
    rt::raise("Could not start a decoder of deflated data: " + opened.error);
  return opened.functions;
}

// Decodes a data set stored as one deflated stream (is_stream) once, in order, with ISA-L's
// inflate (its zlib header and Adler-32 checked), keeping the rows decoded last in a window of
// about kStreamWindowBytes: rows are decoded as they are asked for; a row asked for before the
// window starts decodes the stream again from its start. The stream must decode to exactly the
// data set's bytes; bytes after its end are ignored. Not shared between threads.
class StreamDecoder {
 public:
  explicit StreamDecoder(const DirectLayout& l)
      : l_(l),
        row_bytes_(l.cols * l.elements.file_size),
        window_rows_(std::clamp<std::uint64_t>(kStreamWindowBytes / row_bytes_, 1, l.rows)),
        in_(buffer_of(kStreamReadBytes)),
        isal_(isal_inflate()),
        state_(new (std::nothrow) inflate_state()) {
    if (state_ == nullptr) rt::raise("Out of memory: could not start a decoder.");
    restart();
  }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  std::uint64_t window_rows() const { return window_rows_; }
  // Decodes the `n` rows that follow those decoded last straight into `out` (as the file holds
  // them), keeping none: what ensure returns.
  int decode_next(SystemCalls& sys, int fd, std::uint64_t n, std::byte* out) {
    if (failed_ != 0) return failed_;
    if (int error = decode(sys, fd, out, n * row_bytes_)) return failed_ = error;
    end_ += n;
    base_ = first_ = end_;
    if (end_ == l_.rows) {
      if (int error = check_end(sys, fd)) return failed_ = error;
    }
    return 0;
  }
  std::uint64_t decoded_rows() const { return end_; }

  // Gives up the rows kept: the next ensure decodes the stream from its start.
  void release() {
    window_.reset();
    restart();
  }

  // Makes the rows [a, b) (at most window_rows()) decoded, at row(a) .. Returns 0, the error of
  // the read that failed (ENODATA when the file ended first), or kDamagedUnit with what() saying
  // how the stream fails to give the data set's bytes.
  int ensure(SystemCalls& sys, int fd, std::uint64_t a, std::uint64_t b) {
    if (failed_ != 0) return failed_;
    if (window_ == nullptr) window_ = buffer_of(window_rows_ * row_bytes_);
    if (a < first_) restart();
    while (end_ < b) {
      if (end_ - base_ == window_rows_) {
        // Full: drop the rows before `a`, but keep the later half of the window (rows other
        // readers of the source may still ask for: a text export's pieces are read by a few
        // threads in no fixed order) unless rows up to `b` need the room.
        const std::uint64_t later_half =
            std::max(end_ - window_rows_ / 2, b > window_rows_ ? b - window_rows_ : 0);
        const std::uint64_t keep = std::min(std::max(std::min(a, later_half), first_), end_);
        if (keep > base_ && keep < end_) {
          std::memmove(window_.get(), row(keep), (end_ - keep) * row_bytes_);
        }
        base_ = first_ = keep;
      }
      const std::uint64_t n = std::min(b, base_ + window_rows_) - end_;
      if (int error = decode(sys, fd, row(end_), n * row_bytes_)) return failed_ = error;
      end_ += n;
      if (end_ == l_.rows) {
        if (int error = check_end(sys, fd)) return failed_ = error;
      }
    }
    return 0;
  }
  const std::byte* row(std::uint64_t r) const { return window_.get() + (r - base_) * row_bytes_; }
  std::byte* row(std::uint64_t r) { return window_.get() + (r - base_) * row_bytes_; }

  // What the last ensure that gave kDamagedUnit found, for data set `data_set`.
  std::string what(const std::string& data_set) const {
    return "the deflated data of data set " + data_set + fault_;
  }

 private:
  void restart() {
    isal_.init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
    state_->next_in = nullptr;
    state_->avail_in = 0;
    at_ = l_.unit_offsets[0];
    left_ = l_.unit_lengths[0];
    base_ = first_ = end_ = 0;
    decoded_ = 0;
    header_checked_ = false;
    ended_ = false;
  }

  // Fills the decoder's input from the file when it is empty: 0, or the error of the read.
  int refill(SystemCalls& sys, int fd) {
    if (state_->avail_in != 0 || left_ == 0) return 0;
    const std::uint64_t n = std::min(left_, kStreamReadBytes);
    if (int error = pread_all(sys, fd, in_.get(), n, at_)) return error;
    at_ += n;
    left_ -= n;
    state_->next_in = reinterpret_cast<std::uint8_t*>(in_.get());
    state_->avail_in = static_cast<std::uint32_t>(n);
    return 0;
  }

  int damaged(std::string fault) {
    fault_ = std::move(fault);
    return kDamagedUnit;
  }

  // Decodes the next `bytes` of the stream into `out`.
  int decode(SystemCalls& sys, int fd, std::byte* out, std::uint64_t bytes) {
    state_->next_out = reinterpret_cast<std::uint8_t*>(out);
    while (bytes > 0) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 30));
      state_->avail_out = piece;
      while (state_->avail_out > 0) {
        if (ended_) {
          return damaged(" decodes to " + std::to_string(decoded_) +
                         " bytes where its size and type require " +
                         std::to_string(l_.rows * row_bytes_));
        }
        if (int error = step(sys, fd)) return error;
      }
      bytes -= piece;
    }
    return 0;
  }

  // After the data set's last byte: the stream ends there.
  int check_end(SystemCalls& sys, int fd) {
    std::byte extra[1];
    while (!ended_) {
      state_->next_out = reinterpret_cast<std::uint8_t*>(extra);
      state_->avail_out = 1;
      if (int error = step(sys, fd)) return error;
      if (state_->avail_out == 0) {
        return damaged(" decodes to more than the " + std::to_string(l_.rows * row_bytes_) +
                       " bytes its size and type require");
      }
    }
    return 0;
  }

  // One call of the decoder on the input there is (read from the file when it is empty): 0 to
  // go on (the stream's end noted), the error of the read, or kDamagedUnit. The decoder keeps
  // input of its own beyond what it reports unread, so the stream is cut short when a call takes
  // and gives nothing, not as soon as the file's bytes are all given.
  int step(SystemCalls& sys, int fd) {
    if (int error = refill(sys, fd)) return error;
    if (!header_checked_ && state_->avail_in >= 2) {
      // What the decoder lets pass and zlib does not: a window larger than 32 kB.
      if (static_cast<unsigned>(state_->next_in[0]) >> 4 > 7) {
        return damaged(" is not a whole deflated stream");
      }
      header_checked_ = true;
    }
    const std::uint32_t in = state_->avail_in, out = state_->avail_out;
    if (isal_.inflate(state_.get()) != ISAL_DECOMP_OK) {
      return damaged(" is not a whole deflated stream");
    }
    decoded_ += out - state_->avail_out;
    // The decoder counts its output in 32 bits and refuses a match that reaches back beyond that
    // count: kept from wrapping (and above 1 GiB, far beyond the window of 32 kB), a stream of
    // more than 4 GiB decodes.
    if (state_->total_out > std::uint32_t{1} << 31) state_->total_out -= std::uint32_t{1} << 30;
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      ended_ = true;
    } else if (state_->avail_in == in && state_->avail_out == out) {
      return damaged(" is not a whole deflated stream");
    }
    return 0;
  }

  const DirectLayout& l_;
  const std::uint64_t row_bytes_;
  const std::uint64_t window_rows_;
  std::unique_ptr<std::byte[]> window_;  // allocated by the first ensure after a release
  const std::unique_ptr<std::byte[]> in_;
  const IsalInflate& isal_;
  const std::unique_ptr<inflate_state> state_;
  std::uint64_t at_ = 0, left_ = 0;  // of the stream in the file, not read yet
  // Rows [first_, end_) are decoded, row r at row(r); the window starts at row base_.
  std::uint64_t base_ = 0, first_ = 0, end_ = 0;
  std::uint64_t decoded_ = 0;  // bytes of the stream decoded since its start
  bool header_checked_ = false;
  bool ended_ = false;
  int failed_ = 0;
  std::string fault_;
};

// read_rect of a layout that is one stream, through `decoder`.
int read_stream(StreamDecoder& decoder, SystemCalls& sys, int fd, const DirectLayout& l,
                std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                std::byte* dst, bool row_major, std::uint64_t ld) {
  const kernels::ElementLayout& e = l.elements;
  for (std::uint64_t r = row; r < row + rows;) {
    const std::uint64_t n = std::min(row + rows - r, decoder.window_rows());
    if (int error = decoder.ensure(sys, fd, r, r + n)) return error;
    const std::byte* src = decoder.row(r) + col * e.file_size;
    if (row_major) {
      for (std::uint64_t i = 0; i < n; ++i) {
        kernels::convert_run(src + i * l.cols * e.file_size, cols,
                             dst + ((r - row + i) * cols) * e.array_size, e);
      }
    } else {
      kernels::reorder_2d_strided(src, n, l.cols, dst + (r - row) * e.array_size, ld, 0, cols, e);
    }
    r += n;
  }
  return 0;
}

// The decoded units of a deflated layout, shared by the threads that read from one source: a
// unit is decoded by the first thread that needs it, while the others that need it wait (or
// decode other units they need meanwhile), and kept while it may be read again, the least
// recently used given up first once the units kept pass the budget. A unit being copied from is
// never given up; one that failed to decode stays failed.
class DecodedUnits {
 public:
  using Unit = std::shared_ptr<std::byte[]>;
  // Why a unit could not be had: what read_rect returns, and for kDamagedUnit the decoder's what.
  struct Failure {
    int error = 0;
    std::string what;
    std::uint64_t unit = 0;  // the unit that failed
  };

  explicit DecodedUnits(const DirectLayout& l)
      : slots_(l.unit_offsets.size()),
        unit_bytes_(l.unit_bytes()),
        grid_cols_(l.grid_cols()),
        budget_(budget_of(l)),
        two_rows_(saturating_mul(saturating_mul(l.grid_cols(), l.unit_bytes()), 2) <= budget_) {}

  std::uint64_t budget() const { return budget_; }
  // Whether two rows of units fit in the budget: the next can be decoded ahead.
  bool keeps_two_rows() const { return two_rows_; }

  // Marks the units of `units` that no thread has and none has tried as being decoded by the
  // caller, and gives them: the caller hands each to finish (or give_back). Room is made for
  // them first: units kept of no row of units in [keep_a, keep_b) and not being copied from are
  // given up, least recently used first, until they fit within the budget beside the units kept
  // and those claimed. With `ahead`, none is claimed unless they fit so.
  std::vector<std::uint64_t> claim(const std::vector<std::uint64_t>& units, bool ahead,
                                   std::uint64_t keep_a, std::uint64_t keep_b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint64_t> mine;
    for (std::uint64_t k : units) {
      if (slots_[k].state == State::kEmpty) mine.push_back(k);
    }
    const std::uint64_t need = mine.size() * unit_bytes_;
    // Ahead of a row as large (the row read) only when both fit.
    if (mine.empty() || (ahead && need > budget_ / 2)) return {};
    for (auto it = recent_.begin(); kept_ + claimed_ + need > budget_ && it != recent_.end();) {
      const std::uint64_t gi = *it / grid_cols_;
      if ((gi >= keep_a && gi < keep_b) || slots_[*it].bytes.use_count() > 1) {
        ++it;
        continue;
      }
      it = give_up(it);
    }
    if (ahead && kept_ + claimed_ + need > budget_) return {};
    for (std::uint64_t k : mine) slots_[k].state = State::kDecoding;
    claimed_ += need;
    return mine;
  }

  // The end of the decode of unit `k` claimed by the caller: its bytes when `decoded`, else
  // its failure, kept as each keeps them.
  void finish(std::uint64_t k, Unit bytes, bool decoded, Failure failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    claimed_ -= unit_bytes_;
    finish_locked(k, std::move(bytes), decoded, std::move(failure));
  }

  // A unit claimed by the caller and not decoded (an exception): the next that needs it
  // decodes it.
  void give_back(std::uint64_t k) {
    const std::lock_guard<std::mutex> lock(mutex_);
    claimed_ -= unit_bytes_;
    slots_[k].state = State::kEmpty;
    changed_.notify_all();
  }

  // Calls use(k, bytes) once for each unit k of `units` that can be had (in no fixed order),
  // with its decoded bytes, decoding through `decode(k, out, failure)` those no thread has (it
  // returns false and fills `failure` when it fails). Gives the failure of the lowest unit of
  // `units` that failed, whichever thread met it, so that a read gives the same answer on every
  // run; no failure: error 0.
  template <class Decode, class Use>
  Failure each(std::vector<std::uint64_t> units, const Decode& decode, const Use& use) {
    std::optional<std::uint64_t> lowest_failed;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!units.empty()) {
      std::size_t pick = units.size(), empty = units.size();
      for (std::size_t i = 0; i < units.size() && pick == units.size(); ++i) {
        const State state = slots_[units[i]].state;
        if (state == State::kReady || state == State::kFailed) pick = i;
        if (state == State::kEmpty && empty == units.size()) empty = i;
      }
      if (pick == units.size()) pick = empty;
      if (pick == units.size()) {
        changed_.wait(lock);
        continue;
      }
      const std::uint64_t k = units[pick];
      units[pick] = units.back();
      units.pop_back();
      Slot& s = slots_[k];
      Unit bytes;
      if (s.state == State::kFailed) {
        if (!lowest_failed || k < *lowest_failed) lowest_failed = k;
        continue;
      }
      if (s.state == State::kReady) {
        bytes = s.bytes;
        recent_.splice(recent_.end(), recent_, s.place);
      } else {
        s.state = State::kDecoding;
        lock.unlock();
        Failure failure;
        bool decoded = false;
        try {
          bytes = unit_buffer(unit_bytes_);
          decoded = decode(k, bytes.get(), failure);
        } catch (...) {
          lock.lock();
          s.state = State::kEmpty;
          changed_.notify_all();
          throw;
        }
        lock.lock();
        finish_locked(k, bytes, decoded, std::move(failure));
        if (!decoded) {
          if (!lowest_failed || k < *lowest_failed) lowest_failed = k;
          continue;
        }
      }
      lock.unlock();
      use(k, bytes.get());
      bytes.reset();
      lock.lock();
    }
    return lowest_failed ? slots_[*lowest_failed].failure : Failure{};
  }

 private:
  enum class State { kEmpty, kDecoding, kReady, kFailed };
  struct Slot {
    State state = State::kEmpty;
    Unit bytes;
    std::list<std::uint64_t>::iterator place;  // in recent_, when ready
    Failure failure;                           // when failed
  };

  // A row of units and a quarter more, so that the reads of the rows of one row of units (a
  // text export's) find them all; two rows where they fit in kAheadBytes, so that the next row
  // of units can be decoded while one is read (claim with `ahead`).
  static std::uint64_t budget_of(const DirectLayout& l) {
    const std::uint64_t row = saturating_mul(l.grid_cols(), l.unit_bytes());
    const std::uint64_t two = saturating_mul(row, 2);
    return std::max({kDecodedBytes, row / 4 * 5, two <= kAheadBytes ? two : 0});
  }

  // Called with the lock held.
  void finish_locked(std::uint64_t k, Unit bytes, bool decoded, Failure failure) {
    Slot& s = slots_[k];
    changed_.notify_all();
    if (!decoded) {
      s.state = State::kFailed;
      s.failure = std::move(failure);
      s.failure.unit = k;
      return;
    }
    s.state = State::kReady;
    s.bytes = std::move(bytes);
    s.place = recent_.insert(recent_.end(), k);
    kept_ += unit_bytes_;
    for (auto it = recent_.begin(); kept_ > budget_ && it != recent_.end();) {
      if (slots_[*it].bytes.use_count() > 1) {  // being copied from
        ++it;
        continue;
      }
      it = give_up(it);
    }
  }

  // Gives up the unit kept at `it` in recent_; the next place in recent_.
  std::list<std::uint64_t>::iterator give_up(std::list<std::uint64_t>::iterator it) {
    Slot& s = slots_[*it];
    s.bytes.reset();
    s.state = State::kEmpty;
    kept_ -= unit_bytes_;
    return recent_.erase(it);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::list<std::uint64_t> recent_;  // the units kept, least recently used first
  const std::uint64_t unit_bytes_;
  const std::uint64_t grid_cols_;
  std::uint64_t kept_ = 0;
  std::uint64_t claimed_ = 0;  // bytes of the units claimed and not finished
  const std::uint64_t budget_;
  const bool two_rows_;
};

// Decoders of units kept for the reads of one source, so that the buffers a decoder grows are
// made once for all of them, not once per thread of each read.
class DecoderPool {
 public:
  // A decoder of the pool, or a new one when none is free (raises when none can be made); given
  // back to the pool when the lease ends.
  class Lease {
   public:
    explicit Lease(DecoderPool& pool, bool spare = false)
        : pool_(pool), decoder_(pool.take(spare)) {}
    ~Lease() {
      if (decoder_ != nullptr) pool_.put(std::move(decoder_));
    }
    // False for a lease of a spare decoder when there was none.
    explicit operator bool() const { return decoder_ != nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    UnitDecoder& operator*() const { return *decoder_; }
    UnitDecoder* operator->() const { return decoder_.get(); }

   private:
    DecoderPool& pool_;
    std::unique_ptr<UnitDecoder> decoder_;
  };

 private:
  // With `spare`, a new decoder only while fewer than kSpareBelow have been made: none
  // (nullptr) beyond.
  std::unique_ptr<UnitDecoder> take(bool spare) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<UnitDecoder> decoder = std::move(free_.back());
        free_.pop_back();
        return decoder;
      }
      if (spare && made_ >= kSpareBelow) return nullptr;
      ++made_;
    }
    return std::make_unique<UnitDecoder>();
  }
  void put(std::unique_ptr<UnitDecoder> decoder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kKeptDecoders) free_.push_back(std::move(decoder));
  }

  static constexpr std::size_t kKeptDecoders = 16;
  static constexpr std::size_t kSpareBelow = 2 * kRowThreads;
  std::size_t made_ = 0;
  std::mutex mutex_;
  std::vector<std::unique_ptr<UnitDecoder>> free_;
};

// File bytes of one piece of read_direct at most: a piece is read into a buffer of this size
// per thread, then reordered into the result.
constexpr std::uint64_t kPieceBytes = std::uint64_t{2} << 20;
// Rows of a piece at most: with a result column of 16-bit elements, 128 rows are 4 whole cache
// lines.
constexpr std::uint64_t kPieceRows = 128;
// Columns of a piece at least (a multiple of the reorder's tile).
constexpr std::uint64_t kMinPieceCols = 64;
constexpr unsigned kMaxThreads = 8;
// A column-order read goes through a row-major strip of at most this many file bytes (and at
// least one row) at a time.
constexpr std::uint64_t kStripBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kStripRows = 128;

// The bytes of row `r`, columns [c0, c0 + m) of the data set, into `out` (m file elements): one
// read per unit the columns cross.
int read_row(SystemCalls& sys, int fd, const DirectLayout& l, std::uint64_t r, std::uint64_t c0,
             std::uint64_t m, std::byte* out) {
  const std::uint64_t fs = l.elements.file_size;
  const std::uint64_t gi = r / l.unit_rows;
  const std::uint64_t ur0 = gi * l.unit_rows;
  for (std::uint64_t c = c0; c < c0 + m;) {
    const std::uint64_t gj = c / l.unit_cols;
    const std::uint64_t uc0 = gj * l.unit_cols;
    const std::uint64_t end = std::min(c0 + m, uc0 + l.unit_cols);
    const std::uint64_t offset =
        l.unit_offsets[gi * l.grid_cols() + gj] + ((r - ur0) * l.unit_cols + (c - uc0)) * fs;
    if (int error = pread_all(sys, fd, out + (c - c0) * fs, (end - c) * fs, offset)) return error;
    c = end;
  }
  return 0;
}

// Rows [r0, r0 + k) by columns [c0, c0 + m) into `out`, row-major file elements: one read when
// the rows are whole rows of one unit, which follow each other in the file.
int read_rows(SystemCalls& sys, int fd, const DirectLayout& l, std::uint64_t r0, std::uint64_t k,
              std::uint64_t c0, std::uint64_t m, std::byte* out) {
  const std::uint64_t fs = l.elements.file_size;
  const std::uint64_t gi = r0 / l.unit_rows;
  if (c0 % l.unit_cols == 0 && m == l.unit_cols && (r0 + k - 1) / l.unit_rows == gi) {
    const std::uint64_t offset = l.unit_offsets[gi * l.grid_cols() + c0 / l.unit_cols] +
                                 (r0 - gi * l.unit_rows) * l.unit_cols * fs;
    return pread_all(sys, fd, out, k * m * fs, offset);
  }
  for (std::uint64_t i = 0; i < k; ++i) {
    if (int error = read_row(sys, fd, l, r0 + i, c0, m, out + i * m * fs)) return error;
  }
  return 0;
}

// read_block with the column-order result's leading dimension `ld` (at least rows).
int read_rect(SystemCalls& sys, int fd, const DirectLayout& l, std::uint64_t row,
              std::uint64_t rows, std::uint64_t col, std::uint64_t cols, std::byte* dst,
              bool row_major, std::uint64_t ld) {
  const kernels::ElementLayout& e = l.elements;
  const std::uint64_t row_bytes = cols * e.file_size;
  const std::uint64_t strip = std::clamp<std::uint64_t>(kStripBytes / row_bytes, 1, kStripRows);
  if (row_major && e.file_size == e.array_size) {
    // Straight into the result, the bytes swapped in place.
    for (std::uint64_t r = row; r < row + rows; r += strip) {
      const std::uint64_t k = std::min(strip, row + rows - r);
      std::byte* out = dst + (r - row) * row_bytes;
      if (int error = read_rows(sys, fd, l, r, k, col, cols, out)) return error;
      if (e.swap_bytes) kernels::convert_run(out, k * cols, out, e);
    }
    return 0;
  }
  const KeptBytes temp(std::min(strip, rows) * row_bytes);
  for (std::uint64_t r = row; r < row + rows; r += strip) {
    const std::uint64_t k = std::min(strip, row + rows - r);
    if (int error = read_rows(sys, fd, l, r, k, col, cols, temp.data())) return error;
    if (row_major) {
      kernels::convert_run(temp.data(), k * cols, dst + (r - row) * cols * e.array_size, e);
    } else {
      kernels::reorder_2d(temp.data(), k, cols, dst + (r - row) * e.array_size, ld, 0, cols, e);
    }
  }
  return 0;
}

// Rows [r0, r0 + n) by columns [c0, c0 + m) of the data set, all inside one unit.
struct Piece {
  std::uint64_t r0, c0, n, m;
};

std::vector<Piece> cut_pieces(const DirectPlan& plan) {
  const DirectLayout& layout = plan.layout;
  const std::uint64_t fs = layout.elements.file_size;
  const std::uint64_t* start = plan.start;
  const std::uint64_t r_end = start[0] + plan.edges[0], c_end = start[1] + plan.edges[1];
  std::vector<Piece> pieces;
  for (std::uint64_t gi = start[0] / layout.unit_rows; gi * layout.unit_rows < r_end; ++gi) {
    const std::uint64_t ur0 = gi * layout.unit_rows;
    const std::uint64_t row_from = std::max(start[0], ur0);
    const std::uint64_t row_to = std::min(r_end, ur0 + layout.unit_rows);
    for (std::uint64_t gj = start[1] / layout.unit_cols; gj * layout.unit_cols < c_end; ++gj) {
      const std::uint64_t uc0 = gj * layout.unit_cols;
      const std::uint64_t col_from = std::max(start[1], uc0);
      const std::uint64_t col_to = std::min(c_end, uc0 + layout.unit_cols);
      // A deflated unit is decoded whole: its part of the block is one piece.
      const std::uint64_t n =
          layout.deflated ? row_to - row_from : std::min(kPieceRows, row_to - row_from);
      const std::uint64_t m = layout.deflated ? col_to - col_from
                                              : std::max(kMinPieceCols, kPieceBytes / (n * fs)) /
                                                    kMinPieceCols * kMinPieceCols;
      for (std::uint64_t r = row_from; r < row_to; r += n) {
        for (std::uint64_t c = col_from; c < col_to; c += m) {
          pieces.push_back({r, c, std::min(n, row_to - r), std::min(m, col_to - c)});
        }
      }
    }
  }
  return pieces;
}

// The elements of a value decoded once into a file of their own, stored plainly in one unit:
// a copy of `original` (ElementSource::decoded_copy), whose file is the one compared, or of a
// value decoded by the load (`original` null: nothing to compare), the file kept open by `keep`.
class CopiedSource final : public rt::ElementSource {
 public:
  CopiedSource(SystemCalls& sys, int fd, DirectLayout layout, const rt::ElementSource* original,
               std::shared_ptr<const void> keep = nullptr)
      : sys_(sys),
        fd_(fd),
        layout_(std::move(layout)),
        original_(original),
        keep_(std::move(keep)) {}
  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    if (rows == 0 || cols == 0) return;
    if (row > layout_.rows || rows > layout_.rows - row || col > layout_.cols ||
        cols > layout_.cols - col) {
      rt::raise("Internal error: a read outside the decoded elements.");
    }
    const int error = read_rect(sys_, fd_, layout_, row, rows, col, cols,
                                static_cast<std::byte*>(dst), row_major, rows);
    if (error != 0) {
      rt::raise("Could not read the decoded time history from its temporary file: " +
                std::string(error == ENODATA ? "it ended early" : std::strerror(error)));
    }
  }
  std::uint64_t unit_rows() const override { return layout_.unit_rows; }
  std::uint64_t unit_cols() const override { return layout_.unit_cols; }
  void check_unchanged() const override {
    if (original_ != nullptr) original_->check_unchanged();
  }

 private:
  SystemCalls& sys_;
  const int fd_;
  const DirectLayout layout_;
  const rt::ElementSource* const original_;
  const std::shared_ptr<const void> keep_;
};

// The source of the elements of a planned block, on a file this object holds open.
class DirectSource final : public rt::ElementSource {
 public:
  DirectSource(SystemCalls& sys, std::unique_ptr<InputFile> input, std::string file,
               FileStatus first, DirectPlan plan, std::string data_set)
      : sys_(sys),
        input_(std::move(input)),
        file_(std::move(file)),
        first_(first),
        plan_(std::move(plan)),
        data_set_(std::move(data_set)),
        stream_(is_stream(plan_.layout) ? std::make_unique<StreamDecoder>(plan_.layout) : nullptr),
        decoded_(plan_.layout.deflated && stream_ == nullptr
                     ? std::make_unique<DecodedUnits>(plan_.layout)
                     : nullptr) {}
  ~DirectSource() override {
    const std::lock_guard<std::mutex> lock(ahead_mutex_);
    join_ahead(true);
  }
  DirectSource(const DirectSource&) = delete;
  DirectSource& operator=(const DirectSource&) = delete;

  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    read_with(row, rows, col, cols, dst, row_major, 0);
  }

  // read(), the units it covers whole decoded on at most `whole_threads` threads (0: a few when
  // they are few, more when they are many); `locked`: the caller holds stream_mutex_.
  void read_with(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                 void* dst, bool row_major, unsigned whole_threads, bool locked = false) const {
    if (rows == 0 || cols == 0) return;
    if (row > plan_.edges[0] || rows > plan_.edges[0] - row || col > plan_.edges[1] ||
        cols > plan_.edges[1] - col) {
      rt::raise("Internal error: a read outside the elements of data set " + data_set_ + ".");
    }
    const DirectLayout& l = plan_.layout;
    row += plan_.start[0];
    col += plan_.start[1];
    auto* out = static_cast<std::byte*>(dst);
    int error = 0;
    if (!l.deflated) {
      error = read_rect(sys_, input_->fd(), l, row, rows, col, cols, out, row_major, rows);
    } else if (stream_ != nullptr) {
      std::unique_lock<std::mutex> lock(stream_mutex_, std::defer_lock);
      if (!locked) lock.lock();
      error =
          read_stream(*stream_, sys_, input_->fd(), l, row, rows, col, cols, out, row_major, rows);
      if (error == kDamagedUnit) rt::raise(damaged_file_message(file_, stream_->what(data_set_)));
    } else {
      // Made when this read decodes a unit itself.
      std::optional<DecoderPool::Lease> decoder;
      auto decode = [&](std::uint64_t k, std::byte* unit, DecodedUnits::Failure& failed) {
        if (!decoder) decoder.emplace(decoders_);
        failed.error = (*decoder)->decode(sys_, input_->fd(), l, k, unit);
        if (failed.error == kDamagedUnit) failed.what = (*decoder)->what(data_set_);
        failed.unit = k;
        return failed.error == 0;
      };
      auto copy = [&](std::uint64_t k, const std::byte* unit) {
        const std::uint64_t gi = k / l.grid_cols(), gj = k % l.grid_cols();
        copy_from_unit(
            l, unit, gi, gj, std::max(row, gi * l.unit_rows),
            std::min(row + rows, (gi + 1) * l.unit_rows), std::max(col, gj * l.unit_cols),
            std::min(col + cols, (gj + 1) * l.unit_cols), row, col, cols, out, row_major, rows);
      };
      // A unit this read covers whole is decoded for it alone (a binary export's band of whole
      // columns of units reads each unit once); the others through the units kept, for the reads
      // of their other rows.
      std::vector<std::uint64_t> shared, whole;
      for_each_unit(l, row, rows, col, cols,
                    [&](std::uint64_t k, std::uint64_t gi, std::uint64_t gj, std::uint64_t ra,
                        std::uint64_t rb, std::uint64_t ca, std::uint64_t cb) {
                      const bool all =
                          ra == gi * l.unit_rows && rb == std::min(l.rows, ra + l.unit_rows) &&
                          ca == gj * l.unit_cols && cb == std::min(l.cols, ca + l.unit_cols);
                      (all ? whole : shared).push_back(k);
                      return 0;
                    });
      // The units kept are had on this thread while the others decode the whole ones: those
      // no thread has, all at once on a few threads, then the next row of units started ahead.
      DecodedUnits::Failure kept;
      DecodedUnits::Failure failure = decode_whole(whole, copy, whole_threads, [&] {
        if (!shared.empty()) {
          const std::uint64_t gi = row / l.unit_rows, gn = (row + rows - 1) / l.unit_rows + 1;
          decode_kept(decoded_->claim(shared, false, gi, gn));
          decode_ahead(row, rows, col, cols);
          // Where rows are decoded ahead, a decoder used on the readers' threads too would add
          // to the peak (its buffers in more of the C library's heaps) for little time.
          if (!decoded_->keeps_two_rows()) help(gi, gn);
        }
        kept = decoded_->each(std::move(shared), decode, copy);
      });
      if (kept.error != 0 && (failure.error == 0 || kept.unit < failure.unit)) {
        failure = std::move(kept);
      }
      error = failure.error;
      if (error == kDamagedUnit) rt::raise(damaged_file_message(file_, failure.what));
    }
    if (error == ENODATA) rt::raise(changed_message(file_));
    if (error != 0) rt::raise("Could not read data set " + data_set_ + ": " + std::strerror(error));
  }
  std::uint64_t unit_rows() const override { return plan_.layout.unit_rows; }
  std::uint64_t unit_cols() const override { return plan_.layout.unit_cols; }

  // The units claimed in decoded_ of a job, decoded by the threads that take them in turn.
  struct Claimed {
    std::vector<std::uint64_t> units;
    std::uint64_t ga = 0, gb = 0;  // the rows of units [ga, gb) they lie in
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> running{0};  // threads of the job not finished
  };

  // Decodes the units of `job` that no thread of it has taken into decoded_, on this thread,
  // until none is left; one that cannot be decoded here (out of memory) is given back, for the
  // read that needs it to decode or refuse. Raises nothing.
  // With `helping`, only with a spare decoder (DecoderPool), and none is given back.
  void take_claimed(Claimed& job, bool helping = false) const {
    const DirectLayout& l = plan_.layout;
    std::optional<DecoderPool::Lease> decoder;
    try {
      decoder.emplace(decoders_, helping);
    } catch (...) {
    }
    if (helping && (!decoder || !*decoder)) return;
    for (std::size_t i;
         (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.units.size();) {
      const std::uint64_t k = job.units[i];
      if (!decoder) {
        decoded_->give_back(k);
        continue;
      }
      try {
        DecodedUnits::Unit bytes = unit_buffer(l.unit_bytes());
        DecodedUnits::Failure failure;
        failure.error = (*decoder)->decode(sys_, input_->fd(), l, k, bytes.get());
        if (failure.error == kDamagedUnit) failure.what = (*decoder)->what(data_set_);
        if (failure.error != 0) bytes.reset();
        decoded_->finish(k, std::move(bytes), failure.error == 0, std::move(failure));
      } catch (...) {
        decoded_->give_back(k);
      }
    }
  }

  // Orders `units` by the length of their streams, longest first: a decoder's buffer for the
  // stream then grows to the longest of a job at once, not step by step, each step leaving the
  // buffer it outgrew in the C library's heaps (a few MB of a text export's peak).
  void longest_first(std::vector<std::uint64_t>& units) const {
    const DirectLayout& l = plan_.layout;
    std::sort(units.begin(), units.end(), [&](std::uint64_t a, std::uint64_t b) {
      return l.unit_lengths[a] > l.unit_lengths[b];
    });
  }

  // Decodes the claimed units `units` on this thread and as many more as platform::thread_count
  // gives for them (kRowThreads in all at most), joined before it returns.
  void decode_kept(std::vector<std::uint64_t> units) const {
    if (units.empty()) return;
    std::shared_ptr<Claimed> shared_job;
    try {
      shared_job = std::make_shared<Claimed>();
    } catch (...) {
      for (std::uint64_t k : units) decoded_->give_back(k);
      throw;
    }
    Claimed& job = *shared_job;
    job.units = std::move(units);
    job.ga = job.units.front() / plan_.layout.grid_cols();
    job.gb = job.units.back() / plan_.layout.grid_cols() + 1;
    longest_first(job.units);
    const Enlisted enlisted(*this, shared_job);
    std::vector<std::thread> pool;
    const unsigned threads = thread_count(job.units.size(), kRowThreads);
    try {
      pool.reserve(threads);
      for (unsigned t = 1; t < threads; ++t) {
        std::thread thread;
        if (system_threads().start(thread, [&] { take_claimed(job); }) != 0) break;
        pool.push_back(std::move(thread));
      }
    } catch (...) {  // out of memory: the threads that started and this one decode them
    }
    take_claimed(job);
    for (std::thread& t : pool) t.join();
  }

  // After a read of rows [row, row + rows) by columns [col, col + cols) (of the layout) through
  // the units kept: when no row of units is being decoded ahead and the next row of units (in
  // those columns) has units no thread has, which fit within decoded_'s budget beside the rows
  // read, starts their decode on threads of their own (as many as platform::thread_count gives,
  // at most kRowThreads), which end when they are decoded; they are joined by the first
  // read after that, or when the source is given up. A unit that fails to decode there is
  // refused by the read that needs it, as if that read had decoded it.
  void decode_ahead(std::uint64_t row, std::uint64_t rows, std::uint64_t col,
                    std::uint64_t cols) const {
    const DirectLayout& l = plan_.layout;
    const std::uint64_t next = (row + rows - 1) / l.unit_rows + 1;
    if (next * l.unit_rows >= plan_.start[0] + plan_.edges[0]) return;
    // Another read is starting or joining the threads ahead.
    const std::unique_lock<std::mutex> lock(ahead_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !join_ahead(false)) return;
    // Made before any unit is claimed: a claimed unit is always decoded or given back.
    auto job = std::make_shared<Claimed>();
    for (std::uint64_t gj = col / l.unit_cols; gj * l.unit_cols < col + cols; ++gj) {
      job->units.push_back(next * l.grid_cols() + gj);
    }
    job->ga = next;
    job->gb = next + 1;
    ahead_.reserve(kRowThreads);
    {
      const std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
      jobs_.reserve(jobs_.size() + 1);
    }
    job->units = decoded_->claim(job->units, true, row / l.unit_rows, next + 1);
    if (job->units.empty()) return;
    longest_first(job->units);
    const unsigned threads = thread_count(job->units.size(), kRowThreads);
    job->running = threads;
    for (unsigned t = 0; t < threads; ++t) {
      std::thread thread;
      int error = ENOMEM;
      try {
        error = system_threads().start(thread, [this, job] {
          take_claimed(*job);
          job->running.fetch_sub(1, std::memory_order_release);
        });
      } catch (...) {  // out of memory: the threads that started decode them
      }
      if (error != 0) {
        job->running.fetch_sub(threads - t, std::memory_order_release);
        break;
      }
      ahead_.push_back(std::move(thread));
    }
    // No thread started: the units go back to the reads that need them.
    if (ahead_.empty()) take_claimed_back(*job);
    {
      const std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
      jobs_.push_back(job);
    }
    ahead_job_ = std::move(job);
  }

  // Gives back the units of `job` no thread has taken.
  void take_claimed_back(Claimed& job) const {
    for (std::size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.units.size();)
      decoded_->give_back(job.units[i]);
  }

  // Joins the threads decoding ahead when they have ended, or with `wait` once they end; whether
  // none is left. Called with ahead_mutex_ held.
  bool join_ahead(bool wait) const {
    if (ahead_job_ != nullptr && !wait &&
        ahead_job_->running.load(std::memory_order_acquire) != 0) {
      return false;
    }
    for (std::thread& t : ahead_) t.join();
    ahead_.clear();
    if (ahead_job_ != nullptr) delist(ahead_job_);
    ahead_job_.reset();
    return true;
  }

  // The jobs a read helps (help): enlisted while their units may be left to decode.
  void delist(const std::shared_ptr<Claimed>& job) const {
    const std::lock_guard<std::mutex> lock(jobs_mutex_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  }
  class Enlisted {
   public:
    Enlisted(const DirectSource& source, std::shared_ptr<Claimed> job)
        : source_(source), job_(std::move(job)) {
      const std::lock_guard<std::mutex> lock(source_.jobs_mutex_);
      try {
        source_.jobs_.push_back(job_);
      } catch (...) {  // out of memory: decoded without help
      }
    }
    ~Enlisted() { source_.delist(job_); }
    Enlisted(const Enlisted&) = delete;
    Enlisted& operator=(const Enlisted&) = delete;

   private:
    const DirectSource& source_;
    const std::shared_ptr<Claimed> job_;
  };

  // Decodes, with a spare decoder, units left to decode of the jobs in the rows of units [ga,
  // gb), which a read of those rows would otherwise wait for.
  void help(std::uint64_t ga, std::uint64_t gb) const {
    std::vector<std::shared_ptr<Claimed>> jobs;
    {
      const std::lock_guard<std::mutex> lock(jobs_mutex_);
      for (const std::shared_ptr<Claimed>& job : jobs_) {
        if (job->ga < gb && ga < job->gb &&
            job->next.load(std::memory_order_relaxed) < job->units.size()) {
          jobs.push_back(job);
        }
      }
    }
    for (const std::shared_ptr<Claimed>& job : jobs) take_claimed(*job, true);
  }

  // Decodes the units `units` of a deflated layout, each for this read alone, and hands each to
  // copy(k, bytes), on the calling thread and a few more (the units of a binary export's band,
  // a column of units, are decoded at once); every thread is joined before it returns. Gives
  // the failure of the lowest unit that failed. The calling thread calls `first()` before it
  // decodes any of them (an exception of it is passed on once every thread is joined).
  template <class Copy, class First>
  DecodedUnits::Failure decode_whole(const std::vector<std::uint64_t>& units, const Copy& copy,
                                     unsigned most_threads, const First& first) const {
    const DirectLayout& l = plan_.layout;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    DecodedUnits::Failure lowest;
    std::exception_ptr thrown;  // the first exception of a thread (out of memory)
    auto work = [&] {
      DecodedUnits::Failure failed;
      try {
        UnitDecoder decoder;
        std::unique_ptr<std::byte[]> unit;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < units.size();) {
          if (unit == nullptr) unit = buffer_of(l.unit_bytes());
          const std::uint64_t k = units[i];
          const int error = decoder.decode(sys_, input_->fd(), l, k, unit.get());
          if (error == 0) {
            copy(k, unit.get());
            continue;
          }
          if (failed.error == 0 || k < failed.unit) {
            failed = {error, error == kDamagedUnit ? decoder.what(data_set_) : std::string(), k};
          }
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thrown) thrown = std::current_exception();
        next = units.size();
      }
      if (failed.error == 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (lowest.error == 0 || failed.unit < lowest.unit) lowest = std::move(failed);
    };
    if (most_threads == 0) {
      most_threads = units.size() >= kManyUnits ? kManyUnitThreads : kWholeUnitThreads;
    }
    const unsigned threads = units.size() < 2 ? 1 : thread_count(units.size(), most_threads);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      std::thread thread;
      if (system_threads().start(thread, work) != 0) break;  // the others decode its units
      pool.push_back(std::move(thread));
    }
    std::exception_ptr first_thrown;
    try {
      first();
    } catch (...) {
      first_thrown = std::current_exception();
      next = units.size();  // the others stop at the unit they hold
    }
    work();
    for (std::thread& t : pool) t.join();
    if (first_thrown) std::rethrow_exception(first_thrown);
    if (thrown) std::rethrow_exception(thrown);
    return lowest;
  }

  bool decodes_units() const override { return decoded_ != nullptr; }
  std::uint64_t kept_bytes(std::uint64_t row, std::uint64_t rows) const override {
    const DirectLayout& l = plan_.layout;
    const std::uint64_t a = plan_.start[0] + row, b = a + rows;
    if (decoded_ == nullptr || (a % l.unit_rows == 0 && (b % l.unit_rows == 0 || b == l.rows)))
      return 0;
    return decoded_->budget();
  }
  bool streams_rows() const override { return stream_ != nullptr; }
  void check_unchanged() const override { check_same_version(sys_, input_->fd(), file_, first_); }

  std::shared_ptr<const rt::ElementSource> decoded_copy(
      const std::function<int()>& open_file) const override {
    const DirectLayout& l = plan_.layout;
    const std::uint64_t rows = plan_.edges[0], cols = plan_.edges[1];
    const std::uint64_t es = l.elements.array_size;
    const std::uint64_t row_bytes = cols * es;
    // A band of columns of units across all rows: the whole value for one stream.
    const std::uint64_t c0 = plan_.start[1], c1 = c0 + cols;
    const std::uint64_t band_cols =
        stream_ != nullptr ? cols : std::min(c1, (c0 / l.unit_cols + 1) * l.unit_cols) - c0;
    if (stream_ == nullptr && (decoded_ == nullptr ||
                               saturating_mul(saturating_mul(rows, band_cols), es) <= kCopyAbove)) {
      return nullptr;
    }
    // Bands of rows, whole rows of units (the first up to the end of its row of units), read in
    // order and written where they belong.
    std::uint64_t band_rows = std::clamp<std::uint64_t>(kCopyBandBytes / row_bytes, 1, rows);
    if (stream_ == nullptr)
      band_rows = std::max(l.unit_rows, band_rows / l.unit_rows * l.unit_rows);
    const int fd = open_file();
    // One stream of whole rows decoded from its start straight into the band.
    const bool straight = stream_ != nullptr && plan_.start[0] == 0 && plan_.start[1] == 0 &&
                          cols == l.cols && es == l.elements.file_size;
    const std::lock_guard<std::mutex> stream_lock(stream_mutex_);
    if (straight && stream_->decoded_rows() != 0) stream_->release();
    auto fill = [&](std::uint64_t r, std::uint64_t n, std::byte* band) {
      if (!straight) {
        // Read alone: its units on as many threads as there are.
        read_with(r, n, 0, cols, band, true, kManyUnitThreads, /*locked=*/true);
        return;
      }
      const int error = stream_->decode_next(sys_, input_->fd(), n, band);
      if (error == kDamagedUnit) rt::raise(damaged_file_message(file_, stream_->what(data_set_)));
      if (error == ENODATA) rt::raise(changed_message(file_));
      if (error != 0) {
        rt::raise("Could not read data set " + data_set_ + ": " + std::strerror(error));
      }
      if (l.elements.swap_bytes) kernels::convert_run(band, n * cols, band, l.elements);
    };
    // Bands filled on this thread, each written by a second one while the next is filled.
    struct Band {
      std::unique_ptr<std::byte[]> bytes;
      std::uint64_t r = 0, n = 0;
      bool full = false;
    };
    Band bands[2];
    for (Band& b : bands) b.bytes = buffer_of(std::min(band_rows, rows) * row_bytes);
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int write_error = 0;
    auto put = [&](const Band& b) {
      return pwrite_all(sys_, fd, b.bytes.get(), b.n * row_bytes, b.r * row_bytes);
    };
    auto writer = [&] {
      for (std::size_t k = 0;; ++k) {
        Band& b = bands[k % 2];
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return b.full || done; });
          if (!b.full) return;
        }
        const int error = put(b);
        const std::lock_guard<std::mutex> lock(mutex);
        b.full = false;
        if (error != 0) {
          write_error = error;
          done = true;
        }
        changed.notify_all();
        if (error != 0) return;
      }
    };
    std::thread thread;
    const bool started = system_threads().start(thread, writer) == 0;
    auto finish = [&] {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
      }
      if (started) thread.join();
    };
    try {
      std::size_t k = 0;
      for (std::uint64_t r = 0; r < rows; ++k) {
        const std::uint64_t absolute = plan_.start[0] + r;
        std::uint64_t end = r + band_rows;
        if (stream_ == nullptr) {
          end = (absolute + band_rows) / l.unit_rows * l.unit_rows - plan_.start[0];
        }
        end = std::clamp(end, r + 1, rows);
        Band& b = bands[k % 2];
        if (started) {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return !b.full || write_error != 0; });
          if (write_error != 0) break;
        }
        fill(r, end - r, b.bytes.get());
        b.r = r;
        b.n = end - r;
        if (!started) {
          write_error = put(b);
          if (write_error != 0) break;
        } else {
          const std::lock_guard<std::mutex> lock(mutex);
          b.full = true;
          changed.notify_all();
        }
        r = end;
      }
    } catch (...) {
      finish();
      throw;
    }
    // Every band written once the writer sees it done with none full.
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(
          lock, [&] { return !started || write_error != 0 || (!bands[0].full && !bands[1].full); });
    }
    finish();
    if (write_error != 0) {
      rt::raise("Could not write the decoded data set " + data_set_ +
                " to a temporary file: " + std::strerror(write_error));
    }
    if (stream_ != nullptr) stream_->release();
    return std::make_shared<CopiedSource>(sys_, fd, plain_array_layout(l.cls, rows, cols, 0), this);
  }

 private:
  SystemCalls& sys_;
  const std::unique_ptr<InputFile> input_;
  const std::string file_;
  const FileStatus first_;
  const DirectPlan plan_;
  const std::string data_set_;
  // Of a layout that is one stream: its decoder, used by one read at a time.
  const std::unique_ptr<StreamDecoder> stream_;
  mutable std::mutex stream_mutex_;
  const std::unique_ptr<DecodedUnits> decoded_;  // of another deflated layout
  mutable DecoderPool decoders_;                 // for decoded_
  // The threads decoding the next row of units ahead (decode_ahead), and their job.
  mutable std::mutex ahead_mutex_;
  mutable std::vector<std::thread> ahead_;
  mutable std::shared_ptr<Claimed> ahead_job_;
  // The jobs of claimed units being decoded (decode_kept's and decode_ahead's).
  mutable std::mutex jobs_mutex_;
  mutable std::vector<std::shared_ptr<Claimed>> jobs_;
};

}  // namespace

DirectLayout plain_array_layout(rt::ClassId cls, std::uint64_t rows, std::uint64_t cols,
                                std::uint64_t offset) {
  const std::uint64_t es = rt::element_size(cls);
  DirectLayout l;
  l.cls = cls;
  l.rows = l.unit_rows = rows;
  l.cols = l.unit_cols = cols;
  l.unit_offsets = {offset};
  l.elements = kernels::ElementLayout{es, es, false};
  return l;
}

bool layout_fits(const DirectLayout& layout, std::uint64_t file_bytes) {
  const kernels::ElementLayout& e = layout.elements;
  if (layout.rows == 0 || layout.cols == 0 || layout.unit_rows == 0 || layout.unit_cols == 0 ||
      e.file_size == 0 || e.array_size != rt::element_size(layout.cls) ||
      (e.array_size != e.file_size && !(e.file_size == 1 && e.array_size == 2))) {
    return false;
  }
  const std::uint64_t unit_bytes =
      saturating_mul(saturating_mul(layout.unit_rows, layout.unit_cols), e.file_size);
  if (saturating_mul(layout.grid_rows(), layout.grid_cols()) != layout.unit_offsets.size()) {
    return false;
  }
  if (layout.deflated) {
    // One stream is decoded a window at a time (StreamDecoder), any unit whole.
    const bool one_stream = layout.unit_offsets.size() == 1 && layout.unit_rows == layout.rows &&
                            layout.unit_cols == layout.cols;
    if ((unit_bytes > kMaxUnitBytes && !one_stream) ||
        layout.unit_lengths.size() != layout.unit_offsets.size()) {
      return false;
    }
    for (std::size_t k = 0; k < layout.unit_offsets.size(); ++k) {
      const std::uint64_t length = layout.unit_lengths[k];
      if (length > file_bytes || layout.unit_offsets[k] > file_bytes - length) {
        return false;
      }
    }
    return true;
  }
  if (unit_bytes > file_bytes || !layout.unit_lengths.empty()) return false;
  for (std::uint64_t offset : layout.unit_offsets) {
    if (offset > file_bytes - unit_bytes) return false;
  }
  return true;
}

bool plan_fits(const DirectPlan& plan, std::uint64_t file_bytes) {
  if (!layout_fits(plan.layout, file_bytes)) return false;
  const std::uint64_t extent[2] = {plan.layout.rows, plan.layout.cols};
  for (int k = 0; k < 2; ++k) {
    if (plan.edges[k] == 0 || plan.start[k] > extent[k] ||
        plan.edges[k] > extent[k] - plan.start[k]) {
      return false;
    }
  }
  return true;
}

std::optional<DirectPlan> plan_direct_read(SystemCalls& sys, int fd, const DirectLayout& layout,
                                           const std::uint64_t start[2],
                                           const std::uint64_t edges[2]) {
  DirectPlan plan;
  plan.layout = layout;
  std::copy(start, start + 2, plan.start);
  std::copy(edges, edges + 2, plan.edges);
  const FileStatus status = sys.fstat(fd);
  if (!status.exists || !status.regular || !plan_fits(plan, status.size)) return std::nullopt;
  return plan;
}

int read_block(SystemCalls& sys, int fd, const DirectLayout& layout, std::uint64_t row,
               std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
               bool row_major) {
  if (rows == 0 || cols == 0) return 0;
  auto* out = static_cast<std::byte*>(dst);
  if (!layout.deflated)
    return read_rect(sys, fd, layout, row, rows, col, cols, out, row_major, rows);
  if (is_stream(layout)) {
    StreamDecoder decoder(layout);
    const int error =
        read_stream(decoder, sys, fd, layout, row, rows, col, cols, out, row_major, rows);
    return error == kDamagedUnit ? EBADMSG : error;
  }
  UnitDecoder decoder;
  const int error =
      read_deflated(sys, fd, layout, decoder, row, rows, col, cols, out, row_major, rows);
  return error == kDamagedUnit ? EBADMSG : error;
}

void read_direct(SystemCalls& sys, int fd, const DirectPlan& plan, void* dst,
                 const std::string& fail, const DirectNames& names, ThreadStarter& starter) {
  const DirectLayout& layout = plan.layout;
  if (is_stream(layout)) {
    // One stream, decoded in order on this thread.
    StreamDecoder decoder(layout);
    const int error =
        read_stream(decoder, sys, fd, layout, plan.start[0], plan.edges[0], plan.start[1],
                    plan.edges[1], static_cast<std::byte*>(dst), false, plan.edges[0]);
    if (error == kDamagedUnit)
      rt::raise(damaged_file_message(names.file, decoder.what(names.data_set)));
    if (error != 0) {
      rt::raise(fail + (error == ENODATA ? "the file ended before the data set's bytes (the file "
                                           "changed while it was read)"
                                         : std::strerror(error)));
    }
    return;
  }
  const std::vector<Piece> pieces = cut_pieces(plan);
  const unsigned threads = thread_count(pieces.size(), kMaxThreads);
  const std::uint64_t ld = plan.edges[0];
  auto* out = static_cast<std::byte*>(dst);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  // The failure of the lowest piece that failed: every piece before it was claimed by then and
  // is finished, so it is the same on every run.
  std::string first_message;
  std::size_t first_piece = pieces.size();
  auto work = [&] {
    std::string message;
    std::size_t i = 0;
    try {
      std::optional<UnitDecoder> decoder;
      if (layout.deflated) decoder.emplace();
      while (!failed.load(std::memory_order_relaxed)) {
        i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pieces.size()) return;
        const Piece& p = pieces[i];
        std::byte* at = out + ((p.r0 - plan.start[0]) + (p.c0 - plan.start[1]) * ld) *
                                  layout.elements.array_size;
        const int error =
            decoder ? read_deflated(sys, fd, layout, *decoder, p.r0, p.n, p.c0, p.m, at, false, ld)
                    : read_rect(sys, fd, layout, p.r0, p.n, p.c0, p.m, at, false, ld);
        if (error == kDamagedUnit) {
          message = damaged_file_message(names.file, decoder->what(names.data_set));
        } else if (error != 0) {
          message = fail + (error == ENODATA ? "the file ended before the data set's bytes (the "
                                               "file changed while it was read)"
                                             : std::strerror(error));
        }
        if (error != 0) break;
      }
    } catch (const std::exception& e) {
      message = fail + e.what();
    }
    if (message.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    failed = true;
    if (i < first_piece) {
      first_piece = i;
      first_message = message;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 1; t < threads; ++t) {
    std::thread thread;
    // A thread that cannot start leaves its pieces to those that did.
    if (starter.start(thread, work) != 0) break;
    pool.push_back(std::move(thread));
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed.load()) rt::raise(first_message);
}

std::string changed_message(const std::string& file) {
  return file + " changed while it was being read; run again.";
}

void check_same_version(SystemCalls& sys, int fd, const std::string& file,
                        const FileStatus& first) {
  if (!same_version(first, sys.fstat(fd)) || !same_version(first, sys.stat(file))) {
    rt::raise(changed_message(file));
  }
}

std::shared_ptr<const rt::ElementSource> open_direct_source(SystemCalls& sys,
                                                            const std::string& file,
                                                            const FileStatus& first,
                                                            const DirectPlan& plan,
                                                            const std::string& data_set) {
  auto input = std::make_unique<InputFile>(sys, file);
  if (!input->is_open() || !plan_fits(plan, first.size)) rt::raise(changed_message(file));
  check_same_version(sys, input->fd(), file, first);
  return std::make_shared<DirectSource>(sys, std::move(input), file, first, plan, data_set);
}

std::shared_ptr<const rt::ElementSource> open_decoded_file(SystemCalls& sys, int fd,
                                                           std::uint64_t offset, rt::ClassId cls,
                                                           std::uint64_t rows, std::uint64_t cols,
                                                           std::shared_ptr<const void> keep) {
  return std::make_shared<CopiedSource>(sys, fd, plain_array_layout(cls, rows, cols, offset),
                                        nullptr, std::move(keep));
}

}  // namespace tapsift::platform
