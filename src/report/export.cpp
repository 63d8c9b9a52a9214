#include "report/export.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filenames/paths.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "runtime/error.hpp"
#include "runtime/format.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

using rt::Array;

// Rows are formatted in pieces of consecutive rows holding about this many values (about 1 MB
// of text), the unit handed from the formatting threads to the writer.
constexpr std::size_t kBatchValues = 1 << 17;
// Formatting threads are bounded, and the pieces in flight are two more than the threads, so
// that the text in memory stays around 10 MB whatever the machine.
constexpr unsigned kMaxThreads = 8;
// Rows are gathered in groups of up to this many pieces (and about this many bytes of samples),
// so that each cache line of the time history is read once for the whole export.
constexpr std::size_t kPiecesPerGroup = 16;
constexpr std::size_t kGroupBytes = std::size_t{4} << 20;

// Shows "<name>: NN%" on standard error when it is a terminal and the export has run for more
// than a second; clears the line at the end.
class Progress {
 public:
  explicit Progress(std::string name)
      : name_(std::move(name)),
        start_(std::chrono::steady_clock::now()),
        enabled_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::size_t done, std::size_t total) {
    if (!enabled_ || total == 0) return;
    if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    int pct = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
    if (shown_ && pct == last_) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\rWriting %s: %3d%%", name_.c_str(), pct);
    std::fflush(stderr);
    shown_ = true;
    last_ = pct;
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  bool enabled_;
  bool shown_ = false;
  int last_ = -1;
};

// Rows r0 .. r0+count-1 of the column-order nr-by-nc `src`, row after row, into `dst`. Reading
// `count` consecutive elements of each column uses whole cache lines of the source.
template <class T>
void gather_rows(const T* src, std::size_t nr, std::size_t nc, std::size_t r0, std::size_t count,
                 T* dst) {
  for (std::size_t c = 0; c < nc; ++c) {
    const T* col = src + c * nr + r0;
    for (std::size_t k = 0; k < count; ++k) dst[k * nc + c] = col[k];
  }
}

// Writes the rows of the column-order nr-by-nc `data`, each transformed element by element by
// `op`, as one application of `fmt` per row, in row order. Groups of rows are gathered and
// formatted on worker threads in pieces of a few rows; this thread writes the pieces in order,
// so the bytes equal those of formatting the rows one by one.
template <class T, class Op>
void write_rows_typed(int fid, const T* data, std::size_t nr, std::size_t nc, const rt::Format& fmt,
                      Op op, Progress& progress) {
  const std::size_t piece_rows =
      std::clamp<std::size_t>(kBatchValues / std::max<std::size_t>(nc, 1), 1, 4096);
  const std::size_t group_rows =
      piece_rows *
      std::clamp<std::size_t>(kGroupBytes / std::max<std::size_t>(piece_rows * nc * sizeof(T), 1),
                              1, kPiecesPerGroup);
  const std::size_t pieces = (nr + piece_rows - 1) / piece_rows;
  const std::size_t groups = (nr + group_rows - 1) / group_rows;

  // Each piece is formatted from its group's rows, gathered row after row into one of two
  // buffers: group g into buffer g % 2, once every piece of group g - 2 has been formatted.
  std::vector<T> group_buffer[2];
  auto gather_group = [&](std::size_t g) {
    const std::size_t r0 = g * group_rows;
    const std::size_t count = std::min(group_rows, nr - r0);
    group_buffer[g % 2].resize(count * nc);
    gather_rows(data, nr, nc, r0, count, group_buffer[g % 2].data());
  };
  auto pieces_of = [&](std::size_t g) {
    const std::size_t first = g * group_rows / piece_rows;
    return std::min(pieces, (g + 1) * group_rows / piece_rows) - first;
  };
  auto format_piece = [&](std::size_t p, std::vector<double>& values, std::string& out) {
    const std::size_t first = p * piece_rows;
    const std::size_t count = std::min(piece_rows, nr - first);
    const T* row = group_buffer[first / group_rows % 2].data() + (first % group_rows) * nc;
    values.resize(nc);
    out.clear();
    for (std::size_t k = 0; k < count; ++k, row += nc) {
      for (std::size_t c = 0; c < nc; ++c) values[c] = op(static_cast<double>(row[c]));
      fmt.print_doubles(out, values);
    }
  };

  unsigned threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (threads == 1 || pieces < 2) {
    std::vector<double> values;
    std::string text;
    for (std::size_t p = 0; p < pieces; ++p) {
      if (p * piece_rows % group_rows == 0) gather_group(p * piece_rows / group_rows);
      format_piece(p, values, text);
      rt::fwrite_bytes(fid, text);
      progress.update(p + 1, pieces);
    }
    return;
  }

  // Slot p % slots holds piece p from its formatting until it has been written.
  const std::size_t slots = threads + 2;
  struct Slot {
    std::string text;
    std::size_t piece = SIZE_MAX;  // the piece whose text is ready in this slot
  };
  std::vector<Slot> ring(slots);
  std::size_t gathered[2] = {SIZE_MAX, SIZE_MAX};  // the group each buffer holds
  std::vector<std::size_t> formatted(groups, 0);   // pieces formatted, per group
  std::mutex mu;
  std::condition_variable cv;
  std::size_t written = 0;  // pieces written so far
  bool stop = false;
  std::exception_ptr failure;
  std::atomic<std::size_t> next{0};

  auto fail = [&] {
    std::lock_guard lock(mu);
    if (!failure) failure = std::current_exception();
    stop = true;
    cv.notify_all();
  };
  auto gatherer = [&] {
    try {
      for (std::size_t g = 0; g < groups; ++g) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || g < 2 || formatted[g - 2] == pieces_of(g - 2); });
          if (stop) return;
        }
        gather_group(g);
        std::lock_guard lock(mu);
        gathered[g % 2] = g;
        cv.notify_all();
      }
    } catch (...) {
      fail();
    }
  };
  // Pieces are taken in order; the lowest piece not yet written can always be made, since its
  // group is gathered once the pieces before it are written and its slot is free by then.
  auto worker = [&] {
    std::vector<double> values;
    std::string text;
    try {
      for (;;) {
        const std::size_t p = next.fetch_add(1);
        if (p >= pieces) return;
        const std::size_t g = p * piece_rows / group_rows;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || (gathered[g % 2] == g && p < written + slots); });
          if (stop) return;
        }
        format_piece(p, values, text);
        std::lock_guard lock(mu);
        ring[p % slots].text.swap(text);
        ring[p % slots].piece = p;
        ++formatted[g];
        cv.notify_all();
      }
    } catch (...) {
      fail();
    }
  };

  std::vector<std::thread> pool;
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
  };
  try {
    pool.emplace_back(gatherer);
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    std::string text;
    for (std::size_t p = 0; p < pieces; ++p) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return failure || ring[p % slots].piece == p; });
        if (failure) std::rethrow_exception(failure);
        text.swap(ring[p % slots].text);
      }
      rt::fwrite_bytes(fid, text);
      {
        std::lock_guard lock(mu);
        ++written;
        ring[p % slots].text.swap(text);
      }
      cv.notify_all();
      progress.update(p + 1, pieces);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

template <class Op>
void write_rows(int fid, const Array& ts, const rt::Format& fmt, Op op, const std::string& name) {
  const std::size_t nr = ts.rows(), nc = ts.cols();
  if (nr == 0) return;
  Progress progress(name);
  auto run = [&](auto tag) {
    using T = decltype(tag);
    write_rows_typed(fid, ts.data_as<T>(), nr, nc, fmt, op, progress);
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

rt::Format row_format(const char* conversion, std::size_t nc) {
  std::string fstring;
  fstring.reserve(nc * 6 + 2);
  for (std::size_t i = 0; i < nc; ++i) fstring += conversion;
  fstring += "\\n";
  return rt::Format::compile(fstring);
}

double multiplier(const rt::Record& pd) {
  const Array& m = pd.get("Ts_Multiplier");
  if (m.is_char() || m.numel() != 1) {
    std::string dims;
    for (std::size_t i = 0; i < m.dims().size(); ++i) {
      dims += (i ? "x" : "") + std::to_string(m.dims()[i]);
    }
    rt::raise("Ts_Multiplier must be a single number; it is a " + std::string(m.class_name()) +
              " value of size " + dims + ".");
  }
  return m.at(0);
}

int open_export(const Array& name, const char* mode, const char* what) {
  const int asf = rt::fopen(name.text(), mode);
  if (asf <= 0) rt::raise(std::string("Could not open ") + what + " output file " + name.text());
  return asf;
}

}  // namespace

void export_time_series(const rt::Record& pd, const Array& output_file_name,
                        const Array& ts_write_flag) {
  if (rt::text_equals(ts_write_flag, "n")) return;
  const Array& ts = pd.get("Time_Series");
  const std::size_t nc = ts.cols();
  rt::disp("Writing Data to output file:");

  if (rt::text_equals(ts_write_flag, "a")) {
    rt::disp(" ");
    rt::disp("Note:");
    rt::disp("Writing TS data as ASCII may consume large amounts of disk space and time");
    const rt::Format fstring = row_format("%7.3f ", nc);
    const Array asciifile = path_fileext(output_file_name, Array::text("asc"));
    rt::display_named("asciifile", asciifile);
    const int asf = open_export(asciifile, "w+", "ASCII");
    if (ts.rows() > 0) {
      const double m = multiplier(pd);
      write_rows(
          asf, ts, fstring, [m](double v) { return v * m; }, asciifile.text());
    }
    rt::fclose(asf);
  }
  if (rt::text_equals(ts_write_flag, "h")) {
    const rt::Format fstring = row_format("%4.4x", nc);
    const Array hexfile = path_fileext(output_file_name, Array::text("hex"));
    rt::display_named("hexfile", hexfile);
    const int asf = open_export(hexfile, "w+", "HEX");
    write_rows(
        asf, ts, fstring, [](double v) { return v + 32768.0; }, hexfile.text());
    rt::fclose(asf);
  }
  if (rt::text_equals(ts_write_flag, "b")) {
    const Array binfile = path_fileext(output_file_name, Array::text("bin"));
    rt::display_named("binfile", binfile);
    const int asf = open_export(binfile, "wb", "binary");
    const std::size_t count = rt::fwrite_int16(asf, ts);
    rt::fclose(asf);
    if (count != ts.numel()) rt::raise("Error exporting time history file:");
  }
}

}  // namespace tapsift
