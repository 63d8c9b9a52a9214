#include "hdf4/direct_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "processes/read_limits.hpp"
#include "processes/threads.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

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

std::unique_ptr<std::byte[]> buffer_of(std::uint64_t bytes) {
  std::unique_ptr<std::byte[]> p(new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes]);
  if (p == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  return p;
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
  const std::unique_ptr<std::byte[]> temp = buffer_of(std::min(strip, rows) * row_bytes);
  for (std::uint64_t r = row; r < row + rows; r += strip) {
    const std::uint64_t k = std::min(strip, row + rows - r);
    if (int error = read_rows(sys, fd, l, r, k, col, cols, temp.get())) return error;
    if (row_major) {
      kernels::convert_run(temp.get(), k * cols, dst + (r - row) * cols * e.array_size, e);
    } else {
      kernels::reorder_2d(temp.get(), k, cols, dst + (r - row) * e.array_size, ld, 0, cols, e);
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
      const std::uint64_t n = std::min(kPieceRows, row_to - row_from);
      const std::uint64_t m =
          std::max(kMinPieceCols, kPieceBytes / (n * fs)) / kMinPieceCols * kMinPieceCols;
      for (std::uint64_t r = row_from; r < row_to; r += n) {
        for (std::uint64_t c = col_from; c < col_to; c += m) {
          pieces.push_back({r, c, std::min(n, row_to - r), std::min(m, col_to - c)});
        }
      }
    }
  }
  return pieces;
}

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
        data_set_(std::move(data_set)) {}

  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    if (rows == 0 || cols == 0) return;
    if (row > plan_.edges[0] || rows > plan_.edges[0] - row || col > plan_.edges[1] ||
        cols > plan_.edges[1] - col) {
      rt::raise("Internal error: a read outside the elements of data set " + data_set_ + ".");
    }
    const int error =
        read_rect(sys_, input_->fd(), plan_.layout, plan_.start[0] + row, rows,
                  plan_.start[1] + col, cols, static_cast<std::byte*>(dst), row_major, rows);
    if (error == ENODATA) rt::raise(changed_message(file_));
    if (error != 0) rt::raise("Could not read data set " + data_set_ + ": " + std::strerror(error));
  }
  std::uint64_t unit_rows() const override { return plan_.layout.unit_rows; }
  std::uint64_t unit_cols() const override { return plan_.layout.unit_cols; }
  void check_unchanged() const override { check_same_version(sys_, input_->fd(), file_, first_); }

 private:
  SystemCalls& sys_;
  const std::unique_ptr<InputFile> input_;
  const std::string file_;
  const FileStatus first_;
  const DirectPlan plan_;
  const std::string data_set_;
};

}  // namespace

bool layout_fits(const DirectLayout& layout, std::uint64_t file_bytes) {
  const kernels::ElementLayout& e = layout.elements;
  if (layout.rows == 0 || layout.cols == 0 || layout.unit_rows == 0 || layout.unit_cols == 0 ||
      e.file_size == 0 || e.array_size != rt::element_size(layout.cls) ||
      (e.array_size != e.file_size && !(e.file_size == 1 && e.array_size == 2))) {
    return false;
  }
  const std::uint64_t unit_bytes =
      saturating_mul(saturating_mul(layout.unit_rows, layout.unit_cols), e.file_size);
  if (unit_bytes > file_bytes) return false;
  if (saturating_mul(layout.grid_rows(), layout.grid_cols()) != layout.unit_offsets.size()) {
    return false;
  }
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
  return read_rect(sys, fd, layout, row, rows, col, cols, static_cast<std::byte*>(dst), row_major,
                   rows);
}

void read_direct(SystemCalls& sys, int fd, const DirectPlan& plan, void* dst,
                 const std::string& fail, ThreadStarter& starter) {
  const DirectLayout& layout = plan.layout;
  const std::vector<Piece> pieces = cut_pieces(plan);
  const unsigned threads = thread_count(pieces.size(), kMaxThreads);
  const std::uint64_t ld = plan.edges[0];
  auto* out = static_cast<std::byte*>(dst);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string first_reason;
  auto work = [&] {
    std::string reason;
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pieces.size()) return;
        const Piece& p = pieces[i];
        std::byte* at = out + ((p.r0 - plan.start[0]) + (p.c0 - plan.start[1]) * ld) *
                                  layout.elements.array_size;
        if (int error = read_rect(sys, fd, layout, p.r0, p.n, p.c0, p.m, at, false, ld)) {
          reason = error == ENODATA ? "the file ended before the data set's bytes (the file "
                                      "changed while it was read)"
                                    : std::strerror(error);
          break;
        }
      }
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (reason.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!failed.exchange(true)) first_reason = reason;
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
  if (failed.load()) rt::raise(fail + first_reason);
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

}  // namespace tapsift::platform
