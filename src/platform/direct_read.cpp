#include "platform/direct_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/read_limits.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

// File bytes of one piece at most: a piece is read into a buffer of this size per thread, then
// reordered into the result.
constexpr std::uint64_t kPieceBytes = std::uint64_t{2} << 20;
// Rows of a piece at most: with a result column of 16-bit elements, 128 rows are 4 whole cache
// lines.
constexpr std::uint64_t kPieceRows = 128;
// Columns of a piece at least (a multiple of the reorder's tile).
constexpr std::uint64_t kMinPieceCols = 64;
constexpr unsigned kMaxThreads = 8;

// Rows [r0, r0 + n) by columns [c0, c0 + m) of the data set, all inside the unit whose first
// element is (unit_r0, unit_c0) and whose bytes start at `offset`.
struct Piece {
  std::uint64_t offset;
  std::uint64_t unit_r0, unit_c0;
  std::uint64_t r0, c0, n, m;
};

std::vector<Piece> cut_pieces(const DirectLayout& layout, const std::uint64_t start[2],
                              const std::uint64_t edges[2]) {
  const std::uint64_t fs = layout.elements.file_size;
  const std::uint64_t r_end = start[0] + edges[0], c_end = start[1] + edges[1];
  std::vector<Piece> pieces;
  for (std::uint64_t gi = start[0] / layout.unit_rows; gi * layout.unit_rows < r_end; ++gi) {
    const std::uint64_t ur0 = gi * layout.unit_rows;
    const std::uint64_t row_from = std::max(start[0], ur0);
    const std::uint64_t row_to = std::min(r_end, ur0 + layout.unit_rows);
    for (std::uint64_t gj = start[1] / layout.unit_cols; gj * layout.unit_cols < c_end; ++gj) {
      const std::uint64_t uc0 = gj * layout.unit_cols;
      const std::uint64_t col_from = std::max(start[1], uc0);
      const std::uint64_t col_to = std::min(c_end, uc0 + layout.unit_cols);
      const std::uint64_t offset = layout.unit_offsets[gi * layout.grid_cols() + gj];
      const std::uint64_t n = std::min(kPieceRows, row_to - row_from);
      std::uint64_t m =
          std::max(kMinPieceCols, kPieceBytes / (n * fs)) / kMinPieceCols * kMinPieceCols;
      for (std::uint64_t r = row_from; r < row_to; r += n) {
        for (std::uint64_t c = col_from; c < col_to; c += m) {
          pieces.push_back(
              {offset, ur0, uc0, r, c, std::min(n, row_to - r), std::min(m, col_to - c)});
        }
      }
    }
  }
  return pieces;
}

// Reads exactly `bytes` bytes at `offset`; the reason when it cannot.
bool read_fully(int fd, std::byte* buffer, std::uint64_t bytes, std::uint64_t offset,
                std::string& reason) {
  while (bytes > 0) {
    const ssize_t got = pread(fd, buffer, bytes, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      reason = "the file ended before the data set's bytes (the file changed while it was read)";
      return false;
    }
    buffer += got;
    bytes -= static_cast<std::uint64_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// One piece into `dst` through `buffer` (at least n * m file elements).
bool read_piece(int fd, const DirectLayout& layout, const Piece& p, const std::uint64_t start[2],
                const std::uint64_t edges[2], std::byte* buffer, std::byte* dst,
                std::string& reason) {
  const std::uint64_t fs = layout.elements.file_size;
  const std::uint64_t row_bytes = p.m * fs;
  auto file_offset = [&](std::uint64_t r) {
    return p.offset + ((r - p.unit_r0) * layout.unit_cols + (p.c0 - p.unit_c0)) * fs;
  };
  if (p.m == layout.unit_cols) {
    // Whole rows of the unit follow each other in the file.
    if (!read_fully(fd, buffer, p.n * row_bytes, file_offset(p.r0), reason)) return false;
  } else {
    for (std::uint64_t k = 0; k < p.n; ++k) {
      if (!read_fully(fd, buffer + k * row_bytes, row_bytes, file_offset(p.r0 + k), reason)) {
        return false;
      }
    }
  }
  const std::uint64_t ld = edges[0];
  std::byte* out = dst + ((p.r0 - start[0]) + (p.c0 - start[1]) * ld) * layout.elements.array_size;
  kernels::reorder_2d(buffer, p.n, p.m, out, ld, 0, p.m, layout.elements);
  return true;
}

}  // namespace

bool layout_fits(const DirectLayout& layout, std::uint64_t file_bytes) {
  const kernels::ElementLayout& e = layout.elements;
  if (layout.rows == 0 || layout.cols == 0 || layout.unit_rows == 0 || layout.unit_cols == 0 ||
      e.file_size == 0 ||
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

void read_direct(int fd, const DirectLayout& layout, const std::uint64_t start[2],
                 const std::uint64_t edges[2], void* dst, const std::string& fail,
                 ThreadStarter& starter) {
  const std::vector<Piece> pieces = cut_pieces(layout, start, edges);
  std::uint64_t buffer_bytes = 0;
  for (const Piece& p : pieces) {
    buffer_bytes = std::max(buffer_bytes, p.n * p.m * layout.elements.file_size);
  }
  const unsigned threads = thread_count(pieces.size(), kMaxThreads);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string first_reason;
  auto work = [&] {
    std::string reason;
    std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[buffer_bytes]);
    if (buffer == nullptr) {
      reason = "out of memory for a read buffer of " + std::to_string(buffer_bytes) + " bytes";
    } else {
      try {
        while (!failed.load(std::memory_order_relaxed)) {
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= pieces.size()) return;
          if (!read_piece(fd, layout, pieces[i], start, edges, buffer.get(),
                          static_cast<std::byte*>(dst), reason)) {
            break;
          }
        }
      } catch (const std::exception& e) {
        reason = e.what();
      }
    }
    if (reason.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!failed.exchange(true)) first_reason = reason;
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      std::thread thread;
      if (starter.start(thread, work) != 0) break;  // those started take every piece
      pool.push_back(std::move(thread));
    }
    if (pool.empty()) work();
    for (std::thread& t : pool) t.join();
  }
  if (failed.load()) rt::raise(fail + first_reason);
}

}  // namespace tapsift::platform
