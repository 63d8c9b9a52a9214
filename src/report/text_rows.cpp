#include "report/text_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "report/ordered_writer.hpp"
#include "runtime/format.hpp"

namespace tapsift {

namespace {

constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kMaxPieceRows = 4096;

// Pieces of consecutive rows, and groups of consecutive pieces.
struct RowPlan {
  std::size_t piece_rows;
  std::size_t group_rows;  // a multiple of piece_rows
};

RowPlan plan_rows(std::size_t nc, std::size_t element_size, const TextRowSizes& sizes) {
  const std::size_t width = std::max<std::size_t>(nc, 1);
  const std::size_t piece_rows =
      std::clamp<std::size_t>(sizes.piece_values / width, 1, kMaxPieceRows);
  const std::size_t piece_bytes = piece_rows * width * element_size;
  const std::size_t per_group = std::clamp<std::size_t>(
      sizes.group_bytes / piece_bytes, 1, std::max<std::size_t>(sizes.pieces_per_group, 1));
  return {piece_rows, piece_rows * per_group};
}

unsigned thread_count(const TextRowSizes& sizes) {
  if (sizes.threads != 0) return sizes.threads;
  return std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// The rows of the column-order nr-by-nc `data`, gathered group by group into two buffers, row
// after row: group g into buffer g % 2. Reading `count` consecutive elements of each column
// uses whole cache lines of the source.
template <class T>
class RowGroups {
 public:
  RowGroups(const T* data, std::size_t nr, std::size_t nc, std::size_t group_rows)
      : data_(data), nr_(nr), nc_(nc), group_rows_(group_rows) {}

  void gather(std::size_t g) {
    const std::size_t r0 = g * group_rows_;
    const std::size_t count = std::min(group_rows_, nr_ - r0);
    std::vector<T>& buffer = buffers_[g % 2];
    buffer.resize(count * nc_);
    for (std::size_t c = 0; c < nc_; ++c) {
      const T* column = data_ + c * nr_ + r0;
      for (std::size_t k = 0; k < count; ++k) buffer[k * nc_ + c] = column[k];
    }
  }

  // Row r, of a group gathered and still live.
  const T* row(std::size_t r) const {
    return buffers_[r / group_rows_ % 2].data() + (r % group_rows_) * nc_;
  }

 private:
  const T* data_;
  std::size_t nr_, nc_, group_rows_;
  std::vector<T> buffers_[2];
};

// The text of whole rows through the formatting engine, the row format compiled once.
class EngineRows {
 public:
  EngineRows(TextForm form, double multiplier, std::size_t nc)
      : format_(row_format(form == TextForm::kAscii ? "%7.3f " : "%4.4x", nc)),
        form_(form),
        multiplier_(multiplier) {}

  template <class T>
  void append(const T* row, std::size_t nc, std::vector<double>& values, std::string& out) const {
    values.resize(nc);
    if (form_ == TextForm::kAscii) {
      for (std::size_t c = 0; c < nc; ++c) values[c] = static_cast<double>(row[c]) * multiplier_;
    } else {
      for (std::size_t c = 0; c < nc; ++c) values[c] = static_cast<double>(row[c]) + 32768.0;
    }
    format_.print_doubles(out, values);
  }

 private:
  static rt::Format row_format(const char* conversion, std::size_t nc) {
    std::string spec;
    spec.reserve(nc * 6 + 2);
    for (std::size_t i = 0; i < nc; ++i) spec += conversion;
    spec += "\\n";
    return rt::Format::compile(spec);
  }

  rt::Format format_;
  TextForm form_;
  double multiplier_;
};

template <class T>
void write_typed(const T* data, std::size_t nr, std::size_t nc, TextForm form, double multiplier,
                 const TextRowSizes& sizes, const std::function<void(std::string_view)>& write,
                 const std::function<void(std::size_t, std::size_t)>& progress) {
  const RowPlan plan = plan_rows(nc, sizeof(T), sizes);
  const EngineRows engine(form, multiplier, nc);
  RowGroups<T> groups(data, nr, nc, plan.group_rows);

  OrderedPieces job;
  job.pieces = (nr + plan.piece_rows - 1) / plan.piece_rows;
  job.pieces_per_group = plan.group_rows / plan.piece_rows;
  job.threads = thread_count(sizes);
  job.prepare = [&](std::size_t g) { groups.gather(g); };
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t first = p * plan.piece_rows;
    const std::size_t last = std::min(nr, first + plan.piece_rows);
    std::vector<double> values;
    for (std::size_t r = first; r < last; ++r) engine.append(groups.row(r), nc, values, out);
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
  switch (ts.cls()) {
    case rt::ClassId::kDouble:
      return run(double{});
    case rt::ClassId::kSingle:
      return run(float{});
    case rt::ClassId::kInt8:
      return run(std::int8_t{});
    case rt::ClassId::kUInt8:
    case rt::ClassId::kLogical:
      return run(std::uint8_t{});
    case rt::ClassId::kInt16:
      return run(std::int16_t{});
    case rt::ClassId::kUInt16:
    case rt::ClassId::kChar:
      return run(std::uint16_t{});
    case rt::ClassId::kInt32:
      return run(std::int32_t{});
    case rt::ClassId::kUInt32:
      return run(std::uint32_t{});
    case rt::ClassId::kInt64:
      return run(std::int64_t{});
    case rt::ClassId::kUInt64:
      return run(std::uint64_t{});
  }
}

}  // namespace tapsift
