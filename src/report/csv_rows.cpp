#include "report/csv_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "report/csv_texts.hpp"
#include "report/ordered_writer.hpp"

namespace tapsift {

namespace {

// Texts copied from a table are written about as fast as the file takes them on a few threads;
// texts made value by value take far more work a value, so more threads and smaller pieces.
constexpr unsigned kMaxTableThreads = 4;
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kInFlightBytes = std::size_t{32} << 20;

template <class T>
void append_value(const CsvValue& value, T v, std::string& out) {
  if constexpr (std::is_same_v<T, float>) {
    value.append_float(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    value.append(v, out);
  } else if constexpr (std::is_signed_v<T>) {
    value.append_integer(v, out);
  } else {
    value.append_unsigned(v, out);
  }
}

void append_index(std::uint64_t index, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, index);
  out.append(buffer, result.ptr);
}

template <class T>
void write_typed(const rt::Array& ts, std::uint64_t first_sample, std::uint64_t step,
                 double multiplier, const CsvSizes& sizes,
                 const std::function<void(std::string_view)>& write,
                 const std::function<void(std::size_t, std::size_t)>& progress) {
  const std::size_t nr = ts.rows(), nc = ts.cols();
  const rt::ElementSource* source = ts.source();
  const CsvValue value(multiplier);
  std::optional<CsvTable> table;
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) table = CsvTable::make(ts.cls(), value);

  const std::size_t piece_values = table ? sizes.piece_values : sizes.piece_values / 4;
  std::size_t width = std::max<std::size_t>(piece_values / nr, 1);
  const std::size_t unit = source ? static_cast<std::size_t>(source->unit_cols()) : nc;
  if (unit < nc) width = std::max(unit, width / unit * unit);
  width = std::min(width, nc);
  const RampedPieces bands(nc, width, unit < nc ? unit : 1);
  const std::size_t piece_bytes = nr * width * (sizeof(T) + (table ? 8 : 24));
  OrderedPieces job =
      single_group_job(bands.count(), piece_bytes, kInFlightBytes,
                       table ? kMaxTableThreads : kMaxThreads, sizes.threads, sizes.starter);
  // A source's samples are read a group of consecutive pieces at a time, each group by one
  // thread into one of two buffers while the pieces of the other are made: each tap's samples
  // are read in runs of a group's columns, several pieces' worth.
  std::vector<T> groups[2];
  const auto group_begin = [&](std::size_t g) {
    return bands.begin(std::min(g * job.pieces_per_group, bands.count()));
  };
  if (source) {
    job.pieces_per_group = std::max<std::size_t>(sizes.group_bytes / (nr * width * sizeof(T)), 1);
    job.prepare = [&](std::size_t g, std::size_t) {
      const std::size_t c0 = group_begin(g), count = group_begin(g + 1) - c0;
      std::vector<T>& buffer = groups[g % 2];
      if (buffer.size() < nr * count) buffer.resize(nr * count);
      source->read(0, nr, c0, count, buffer.data(), false);
    };
  }
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t c0 = bands.begin(p), count = bands.size(p);
    const std::size_t g = p / job.pieces_per_group;
    const T* data =
        source ? groups[g % 2].data() + (c0 - group_begin(g)) * nr : ts.data_as<T>() + c0 * nr;
    if (table) {
      // Only what grows is filled: the text of the last piece stays until it is overwritten.
      out.resize(count * (nr * table->longest() + 24) + CsvTable::kSlot);
      char* dst = out.data();
      for (std::size_t c = 0; c < count; ++c) {
        dst = std::to_chars(dst, dst + 24, first_sample + (c0 + c) * step).ptr;
        dst = table->put(data + c * nr, nr, dst);
        *dst++ = '\n';
      }
      out.resize(static_cast<std::size_t>(dst - out.data()));
      return;
    }
    out.clear();
    for (std::size_t c = 0; c < count; ++c) {
      append_index(first_sample + (c0 + c) * step, out);
      const T* column = data + c * nr;
      for (std::size_t r = 0; r < nr; ++r) {
        out += ',';
        append_value(value, column[r], out);
      }
      out += '\n';
    }
  };
  job.write = write;
  if (progress) {
    job.written = [&](std::size_t done) { progress(bands.begin(done) * nr, nr * nc); };
  }
  if (source) source->check_unchanged();
  write_in_order(job);
  if (source) source->check_unchanged();
}

}  // namespace

std::string csv_tap_text(rt::ClassId cls, double value) {
  std::string out;
  const CsvValue one(1.0);
  if (cls == rt::ClassId::kSingle) {
    one.append_float(static_cast<float>(value), out);
  } else {
    one.append(value, out);
  }
  return out;
}

void write_csv_rows(const rt::Array& ts, const std::vector<std::string>& tap_texts,
                    std::uint64_t first_sample, std::uint64_t sample_step, double multiplier,
                    const CsvSizes& sizes, const std::function<void(std::string_view)>& write,
                    const std::function<void(std::size_t, std::size_t)>& progress) {
  std::string header = "sample";
  for (const std::string& tap : tap_texts) header += "," + tap;
  header += '\n';
  write(header);
  if (ts.rows() == 0 || ts.cols() == 0) return;
  rt::visit_class(ts.cls(), [&](auto tag) {
    using T = decltype(tag);
    write_typed<T>(ts, first_sample, sample_step, multiplier, sizes, write, progress);
  });
}

}  // namespace tapsift
