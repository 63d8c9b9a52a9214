#include "report/text_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/block_reorder.hpp"
#include "kernels/fixed_text.hpp"
#include "kernels/hex_text.hpp"
#include "kernels/sixteen_bit_samples.hpp"
#include "processes/threads.hpp"
#include "report/ordered_writer.hpp"
#include "report/scratch_buffers.hpp"
#include "report/sixteen_bit.hpp"
#include "runtime/format.hpp"

namespace tapsift {

namespace {

constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kMaxPieceRows = 4096;
constexpr std::size_t kCacheLine = 64;
// Pieces made and not yet written hold about this many bytes of text at most.
constexpr std::size_t kInFlightBytes = std::size_t{8} << 20;
// The text of one value, when no table says it: "%7.3f " of a 16-bit value times a small
// multiplier.
constexpr std::size_t kTypicalTextBytes = 8;

// Pieces of consecutive rows, and groups of consecutive pieces.
struct RowPlan {
  std::size_t piece_rows;
  std::size_t group_rows;  // a multiple of piece_rows
};

RowPlan plan_rows(std::size_t nc, std::size_t element_size, const TextRowSizes& sizes) {
  const std::size_t width = std::max<std::size_t>(nc, 1);
  const std::size_t piece_rows =
      std::clamp<std::size_t>((sizes.piece_values + width - 1) / width, 1, kMaxPieceRows);
  const std::size_t piece_bytes = piece_rows * width * element_size;
  // More rows than a cache line of one column holds would read nothing more at once.
  const std::size_t line_rows = std::max<std::size_t>(kCacheLine / element_size, 1);
  const std::size_t most = std::min(std::max<std::size_t>(sizes.pieces_per_group, 1),
                                    (line_rows + piece_rows - 1) / piece_rows);
  std::size_t per_group = std::clamp<std::size_t>(sizes.group_bytes / piece_bytes, 1, most);
  // Whole blocks of 8 rows go through the transpose's vector shuffles.
  if (piece_rows == 1 && per_group > 8) per_group = per_group / 8 * 8;
  return {piece_rows, piece_rows * per_group};
}

// Each thread holds the piece it made until its turn to write it: the threads are as many as
// pieces of kInFlightBytes allow, at least two, at most the pieces, kMaxThreads and what
// platform::thread_count allows.
unsigned thread_count(const TextRowSizes& sizes, std::size_t piece_bytes, std::size_t pieces) {
  if (sizes.threads != 0) return sizes.threads;
  const std::size_t by_memory = kInFlightBytes / std::max<std::size_t>(piece_bytes, 1);
  return platform::thread_count(std::min(std::max<std::size_t>(by_memory, 2), pieces), kMaxThreads);
}

// The rows of the column-order nr-by-nc `data`, gathered group by group into two buffers, row
// after row: group g into buffer g % 2. Reading `count` consecutive elements of each column
// uses whole cache lines of the source.
template <class T>
class RowGroups {
 public:
  RowGroups(const T* data, std::size_t nr, std::size_t nc, std::size_t group_rows)
      : data_(data), nr_(nr), nc_(nc), group_rows_(group_rows) {}

  // Gathers part `part` of `parts` of group g: a range of its columns. The parts of a group
  // may be gathered at once on several threads.
  void gather(std::size_t g, std::size_t part, std::size_t parts) {
    const std::size_t r0 = g * group_rows_;
    const std::size_t count = std::min(group_rows_, nr_ - r0);
    std::vector<T>& buffer = buffers_[g % 2];
    {
      std::lock_guard lock(resize_);  // the first part to come sizes the buffer
      if (buffer.size() < count * nc_) buffer.resize(count * nc_);
    }
    const std::size_t tiles = (nc_ + kTile - 1) / kTile;
    const std::size_t begin = std::min(nc_, tiles * part / parts * kTile);
    const std::size_t end = std::min(nc_, tiles * (part + 1) / parts * kTile);
    gather_columns(r0, count, begin, end, buffer.data());
  }

  // Row r, of a group gathered and still live.
  const T* row(std::size_t r) const {
    return buffers_[r / group_rows_ % 2].data() + (r % group_rows_) * nc_;
  }

 private:
  static constexpr std::size_t kTile = 16;

  // Columns [begin, end) of rows r0 .. r0+count-1 into `out` (count rows of nc_, row after row):
  // the columns' parts seen as the rows of a row-major block, transposed in tiles.
  void gather_columns(std::size_t r0, std::size_t count, std::size_t begin, std::size_t end,
                      T* out) const {
    if (begin >= end) return;
    const kernels::ElementLayout copy{sizeof(T), sizeof(T), false};
    kernels::reorder_2d_strided(data_ + begin * nr_ + r0, end - begin, nr_, out + begin, nc_, 0,
                                count, copy);
  }

  const T* data_;
  std::size_t nr_, nc_, group_rows_;
  std::vector<T> buffers_[2];
  std::mutex resize_;
};

// The texts of values of a class that no table holds, the engine's exact bytes: a row whose
// values all fit 16 bits as copies of the int16 table's texts (`fitting`, when made: the same
// double, so the same text) or by the hex kernel; other rows value by value, "%7.3f " by the
// exact kernel, and every other value (NaN, the infinities, magnitudes the kernel leaves, hex of
// a value 16 bits do not hold) by the formatting engine.
template <class T>
class DirectTexts {
 public:
  DirectTexts(TextForm form, double multiplier, std::optional<ValueTexts> fitting)
      : form_(form),
        multiplier_(multiplier),
        one_(rt::Format::compile(value_conversion(form))),
        fitting_(std::move(fitting)),
        negative_zero_(text_of_negative_zero()) {}

  // The int16 table of ASCII texts for the rows of wider classes whose values fit 16 bits, when
  // `sizes` asks for tables for `values` values: nullopt for the hex form, which has its kernel.
  static std::optional<ValueTexts> fitting_table(TextForm form, double multiplier,
                                                 std::size_t values, const TextRowSizes& sizes) {
    using Table = TextRowSizes::ValueTextTable;
    const bool large = values >= (std::size_t{1} << 16);
    if (form != TextForm::kAscii || sizes.table == Table::kNever ||
        (sizes.table == Table::kAuto && !large)) {
      return std::nullopt;
    }
    return ValueTexts::make<std::int16_t>(form, multiplier, *sizes.starter);
  }

  // Writes the texts of row[0 .. n), and a line end when `line_end`, at out[pos ..), growing
  // `out` as needed (its bytes past the text are left as they come); moves pos past the text.
  // Gives the row's values that 16 bits do not hold, counted for the hex form only. `samples`
  // has room for n.
  std::uint64_t put_row(const T* row, std::size_t n, bool line_end, std::string& out,
                        std::size_t& pos, std::int16_t* samples) const {
    std::uint64_t misfits = 0;
    if (form_ == TextForm::kHex || fitting_) {
      misfits = kernels::to_samples(row, n, samples);
      if (misfits == 0) {
        char* dst;
        if (fitting_) {
          dst = put_fitting_row(row, n, samples, room(out, pos, fitting_->row_bound(n)));
          if (line_end) *dst++ = '\n';
        } else {
          dst = kernels::put_hex16(samples, n, room(out, pos, 4 * n + 1));
          if (line_end) *dst++ = '\n';
        }
        pos = static_cast<std::size_t>(dst - out.data());
        return 0;
      }
      if (form_ != TextForm::kHex) misfits = 0;
    }
    char* dst = room(out, pos, n * kernels::kFixed73Room + 1);
    for (std::size_t c = 0; c < n; ++c) {
      const double number = value_number(form_, static_cast<double>(row[c]), multiplier_);
      if (form_ == TextForm::kAscii) {
        if (char* end = kernels::put_fixed_7_3(number, dst)) {
          dst = end;
          continue;
        }
      }
      // The engine's text; room kept for the values still to come.
      pos = static_cast<std::size_t>(dst - out.data());
      std::string text;
      one_.print_doubles(text, {&number, 1});
      dst = room(out, pos, text.size() + (n - c - 1) * kernels::kFixed73Room + 1);
      std::memcpy(dst, text.data(), text.size());
      dst += text.size();
    }
    if (line_end) *dst++ = '\n';
    pos = static_cast<std::size_t>(dst - out.data());
    return misfits;
  }

 private:
  // The ASCII texts of row[0 .. n), whose values all fit 16 bits (their samples in `samples`),
  // without a line end at dst (room for fitting_->row_bound(n) bytes): the int16 table's, but
  // for -0.0, whose sample 0 loses the sign that its text keeps.
  char* put_fitting_row(const T* row, std::size_t n, const std::int16_t* samples, char* dst) const {
    for (std::size_t c = 0;;) {
      const std::size_t zero = next_negative_zero(row, c, n);
      if (zero > c) dst = fitting_->put_row(samples + c, zero - c, dst) - 1;  // no line end
      if (zero == n) return dst;
      // No longer than any text of the table: at most 8 bytes ("-0.000 ", or a NaN's).
      std::memcpy(dst, negative_zero_.data(), negative_zero_.size());
      dst += negative_zero_.size();
      c = zero + 1;
    }
  }

  // The first c' >= c with row[c'] -0.0, or n.
  static std::size_t next_negative_zero(const T* row, std::size_t c, std::size_t n) {
    if constexpr (std::is_floating_point_v<T>) {
      while (c < n && !(row[c] == 0 && std::signbit(row[c]))) ++c;
      return c;
    } else {
      return n;
    }
  }

  // The text of -0.0.
  std::string text_of_negative_zero() const {
    const double number = value_number(form_, -0.0, multiplier_);
    std::string text;
    one_.print_doubles(text, {&number, 1});
    return text;
  }

  // out[pos ..] with room for `bytes` bytes.
  static char* room(std::string& out, std::size_t pos, std::size_t bytes) {
    if (out.size() < pos + bytes) out.resize(pos + bytes);
    return out.data() + pos;
  }

  TextForm form_;
  double multiplier_;
  rt::Format one_;  // the conversion of one value
  std::optional<ValueTexts> fitting_;
  std::string negative_zero_;
};

// Whole rows as copies of the values' texts. `out` keeps its size from piece to piece, so
// that it is not cleared and refilled with zeros each time.
template <class T>
void put_table_rows(const ValueTexts& texts, const RowGroups<T>& groups, std::size_t first,
                    std::size_t last, std::size_t nc, std::string& out) {
  const std::size_t room = (last - first) * texts.row_bound(nc);
  if (out.size() < room) out.resize(room);
  char* const begin = out.data();
  char* end = begin;
  for (std::size_t r = first; r < last; ++r) end = texts.put_row(groups.row(r), nc, end);
  out.resize(static_cast<std::size_t>(end - begin));
}

template <class T>
void write_typed(const T* data, std::size_t nr, std::size_t nc, TextForm form, double multiplier,
                 const TextRowSizes& sizes, const std::function<void(std::string_view)>& write,
                 const std::function<void(std::size_t, std::size_t)>& progress) {
  const RowPlan plan = plan_rows(nc, sizeof(T), sizes);
  RowGroups<T> groups(data, nr, nc, plan.group_rows);
  std::optional<ValueTexts> texts;
  std::optional<DirectTexts<T>> direct;
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    using Table = TextRowSizes::ValueTextTable;
    const bool large = nr * nc >= (std::size_t{1} << (8 * sizeof(T)));
    if (sizes.table == Table::kAlways || (sizes.table == Table::kAuto && large)) {
      texts = ValueTexts::make<T>(form, multiplier, *sizes.starter);
    }
  }
  if (!texts) {
    direct.emplace(form, multiplier,
                   DirectTexts<T>::fitting_table(form, multiplier, nr * nc, sizes));
  }
  ScratchBuffers<std::int16_t> samples;

  OrderedPieces job;
  job.pieces = (nr + plan.piece_rows - 1) / plan.piece_rows;
  job.pieces_per_group = plan.group_rows / plan.piece_rows;
  job.threads = thread_count(
      sizes, plan.piece_rows * nc * (texts ? texts->longest() : kTypicalTextBytes), job.pieces);
  job.starter = sizes.starter;
  job.prepare_parts = job.threads;
  job.prepare = [&](std::size_t g, std::size_t part) { groups.gather(g, part, job.prepare_parts); };
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t first = p * plan.piece_rows;
    const std::size_t last = std::min(nr, first + plan.piece_rows);
    if (texts) return put_table_rows(*texts, groups, first, last, nc, out);
    auto lease = samples.lease(nc);
    out.reserve((last - first) * (nc * kTypicalTextBytes + 1) + nc * kernels::kFixed73Room);
    std::size_t pos = 0;
    for (std::size_t r = first; r < last; ++r) {
      direct->put_row(groups.row(r), nc, true, out, pos, lease.data());
    }
    out.resize(pos);
  };
  job.write = write;
  if (progress) job.written = [&](std::size_t done) { progress(done, job.pieces); };
  write_in_order(job);
}

// The pieces of a streamed text export: whole rows, `rows_per_piece` each but the first few
// (fewer, so that writing begins soon), or, for a row longer than a piece, `parts` pieces of
// `cut` values per row (the last part shorter).
struct SourcePlan {
  std::size_t rows_per_piece = 1;
  std::size_t parts = 1;
  std::size_t cut = 0;
  std::size_t pieces = 0;
  RampedPieces rows{0, 1};
};

SourcePlan plan_source(std::size_t nr, std::size_t nc, std::uint64_t unit_cols,
                       const TextRowSizes& sizes) {
  SourcePlan plan;
  const std::size_t most = std::max<std::size_t>(sizes.piece_values, 1);
  plan.cut = nc;
  if (nc > most) {
    // Parts of about one length (a row a little longer than a piece is not a piece and a
    // sliver), ending at whole storage units, so that no read is smaller than a unit's row.
    const std::size_t align = unit_cols < nc ? static_cast<std::size_t>(unit_cols) : 1;
    const std::size_t parts = (nc + most - 1) / most;
    const std::size_t even = (nc + parts - 1) / parts;
    plan.cut = std::min(nc, (even + align - 1) / align * align);
  }
  plan.parts = (nc + plan.cut - 1) / plan.cut;
  if (plan.parts == 1) {
    plan.rows_per_piece = std::clamp<std::size_t>(most / nc, 1, kMaxPieceRows);
    plan.rows = RampedPieces(nr, plan.rows_per_piece);
    plan.pieces = plan.rows.count();
  } else {
    plan.pieces = nr * plan.parts;
  }
  return plan;
}

// Adds the values of data[0 .. n) that 16 bits do not hold exactly to `misfits`.
template <class T>
void count_misfits(const T* data, std::size_t n, std::atomic<std::uint64_t>& misfits) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += fits_16_bit(static_cast<double>(data[i])) ? 0 : 1;
  if (count != 0) misfits.fetch_add(count, std::memory_order_relaxed);
}

// Pieces of text made and not yet written, with their samples, hold about this many bytes at
// most in a streamed export.
constexpr std::size_t kSourceInFlightBytes = std::size_t{32} << 20;
// Threads of a streamed export whose texts are copies or the hex kernel's, at most: making such
// a piece takes about as long as writing it, so three keep the writes going, and more only take
// memory bandwidth and cache from the thread writing (hex of 614 MB on 16 CPUs: 1.15x dd with
// eight, 1.03x with three).
constexpr unsigned kTableSourceThreads = 3;

template <class T>
void write_source_typed(const rt::ElementSource& source, std::size_t nr, std::size_t nc,
                        TextForm form, double multiplier, const TextRowSizes& sizes,
                        const std::function<void(std::string_view)>& write,
                        const std::function<void(std::size_t, std::size_t)>& progress,
                        std::atomic<std::uint64_t>* misfits) {
  const SourcePlan plan = plan_source(nr, nc, source.unit_cols(), sizes);
  std::optional<ValueTexts> texts;
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    using Table = TextRowSizes::ValueTextTable;
    const bool large = nr * nc >= (std::size_t{1} << (8 * sizeof(T)));
    if (sizes.table == Table::kAlways || (sizes.table == Table::kAuto && large)) {
      texts = ValueTexts::make<T>(form, multiplier, *sizes.starter);
    }
  }
  std::optional<DirectTexts<T>> direct;
  if (!texts) {
    direct.emplace(form, multiplier,
                   DirectTexts<T>::fitting_table(form, multiplier, nr * nc, sizes));
  }
  const std::size_t last_part = nc - (plan.parts - 1) * plan.cut;
  ScratchBuffers<std::int16_t> hex_samples;
  const std::size_t piece_values = plan.parts == 1 ? plan.rows_per_piece * nc : plan.cut;
  ScratchBuffers<T> samples;

  const std::size_t text_bytes = texts ? texts->longest() : kTypicalTextBytes;
  const std::size_t piece_bytes = piece_values * (text_bytes + sizeof(T));
  OrderedPieces job =
      single_group_job(plan.pieces, piece_bytes, kSourceInFlightBytes,
                       texts || form == TextForm::kHex ? kTableSourceThreads : kMaxThreads,
                       sizes.threads, sizes.starter);
  const std::size_t full_room = texts
                                    ? (plan.parts == 1 ? plan.rows_per_piece * texts->row_bound(nc)
                                                       : texts->row_bound(plan.cut))
                                    : 0;
  job.make = [&](std::size_t p, std::string& out) {
    std::size_t first_row, count, col, values;
    bool line_end;
    if (plan.parts == 1) {
      first_row = plan.rows.begin(p);
      count = plan.rows.size(p);
      col = 0;
      values = nc;
      line_end = true;
    } else {
      first_row = p / plan.parts;
      count = 1;
      const std::size_t part = p % plan.parts;
      col = part * plan.cut;
      line_end = part + 1 == plan.parts;
      values = line_end ? last_part : plan.cut;
    }
    auto lease = samples.lease(count * values);
    T* data = lease.data();
    source.read(first_row, count, col, values, data, true);
    if (texts) {
      if (misfits != nullptr) count_misfits(data, count * values, *misfits);
      const std::size_t room = count * texts->row_bound(values);
      // Room for a full piece from the first: the small first pieces do not grow it step by step.
      out.reserve(full_room);
      if (out.size() < room) out.resize(room);
      char* const begin = out.data();
      char* end = begin;
      for (std::size_t r = 0; r < count; ++r) {
        end = texts->put_row(data + r * values, values, end);
        if (!line_end) --end;  // the row goes on in the next piece
      }
      out.resize(static_cast<std::size_t>(end - begin));
      return;
    }
    // The hex form counts its misfits as it converts; the others are counted here.
    if (misfits != nullptr && form != TextForm::kHex) count_misfits(data, count * values, *misfits);
    auto scratch = hex_samples.lease(values);
    // Room for texts of the typical length, so that a string that must grow row by row does not
    // double its capacity past the piece.
    out.reserve(count * (values * kTypicalTextBytes + 1) + values * kernels::kFixed73Room);
    std::size_t pos = 0;
    std::uint64_t piece_misfits = 0;
    for (std::size_t r = 0; r < count; ++r) {
      piece_misfits +=
          direct->put_row(data + r * values, values, line_end, out, pos, scratch.data());
    }
    out.resize(pos);
    if (misfits != nullptr && piece_misfits != 0) {
      misfits->fetch_add(piece_misfits, std::memory_order_relaxed);
    }
  };
  job.write = write;
  if (progress) job.written = [&](std::size_t done) { progress(done, job.pieces); };
  write_in_order(job);
}

}  // namespace

void write_text_rows(const rt::Array& ts, TextForm form, double multiplier,
                     const TextRowSizes& sizes, const std::function<void(std::string_view)>& write,
                     const std::function<void(std::size_t, std::size_t)>& progress) {
  const std::size_t nr = ts.rows(), nc = ts.cols();
  if (nr == 0) return;
  auto run = [&](auto tag) {
    using T = decltype(tag);
    write_typed(ts.data_as<T>(), nr, nc, form, multiplier, sizes, write, progress);
  };
  rt::visit_class(ts.cls(), run);
}

}  // namespace tapsift

namespace tapsift {

void write_source_rows(const rt::ElementSource& source, rt::ClassId cls, std::size_t rows,
                       std::size_t cols, TextForm form, double multiplier,
                       const TextRowSizes& sizes,
                       const std::function<void(std::string_view)>& write,
                       const std::function<void(std::size_t, std::size_t)>& progress,
                       std::atomic<std::uint64_t>* misfits) {
  if (rows == 0 || cols == 0) return;
  rt::visit_class(cls, [&](auto tag) {
    using T = decltype(tag);
    write_source_typed<T>(source, rows, cols, form, multiplier, sizes, write, progress, misfits);
  });
}

}  // namespace tapsift
