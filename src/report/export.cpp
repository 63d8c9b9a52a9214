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
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/text.hpp"

namespace tapsift {

namespace {

using rt::Array;

// Rows are formatted in batches of consecutive rows holding about this many values, so a batch
// reads each cache line of the time history once and stays a few MB.
constexpr std::size_t kBatchValues = 1 << 18;
// Formatting threads, and batches in flight, are bounded so that the text in memory stays
// around 20 MB whatever the machine.
constexpr unsigned kMaxThreads = 4;
constexpr std::size_t kMaxSlots = 6;

// Shows "<name>: NN%" on standard error when it is a terminal and the export has run for more
// than a second; clears the line at the end.
class Progress {
 public:
  explicit Progress(std::string name)
      : name_(std::move(name)), start_(std::chrono::steady_clock::now()),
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

template <class T, class Op>
void gather_rows(const T* src, std::size_t nr, std::size_t nc, std::size_t r0, std::size_t count,
                 Op op, double* dst) {
  for (std::size_t c = 0; c < nc; ++c) {
    const T* col = src + c * nr + r0;
    for (std::size_t k = 0; k < count; ++k) dst[k * nc + c] = op(static_cast<double>(col[k]));
  }
}

// Rows r0 .. r0+count-1 of `ts` as doubles with `op` applied, row after row, into `dst`.
template <class Op>
void gather(const Array& ts, std::size_t r0, std::size_t count, Op op, double* dst) {
  const std::size_t nr = ts.rows(), nc = ts.cols();
  switch (ts.cls()) {
    case rt::ClassId::kInt16:
      return gather_rows(ts.data_as<std::int16_t>(), nr, nc, r0, count, op, dst);
    case rt::ClassId::kDouble:
      return gather_rows(ts.data_as<double>(), nr, nc, r0, count, op, dst);
    case rt::ClassId::kInt32:
      return gather_rows(ts.data_as<std::int32_t>(), nr, nc, r0, count, op, dst);
    default:
      for (std::size_t c = 0; c < nc; ++c) {
        for (std::size_t k = 0; k < count; ++k) dst[k * nc + c] = op(ts.at(c * nr + r0 + k));
      }
  }
}

// Writes every row of `ts`, transformed by `op`, as one application of `fmt` per row, in row
// order. Batches of rows are formatted on worker threads and written by this thread in order;
// the bytes equal those of formatting the rows one by one.
template <class Op>
void write_rows(int fid, const Array& ts, const rt::Format& fmt, Op op, const std::string& name) {
  const std::size_t nr = ts.rows(), nc = ts.cols();
  if (nr == 0) return;
  const std::size_t batch_rows = std::clamp<std::size_t>(kBatchValues / std::max<std::size_t>(nc, 1), 1, 4096);
  const std::size_t batches = (nr + batch_rows - 1) / batch_rows;
  Progress progress(name);

  auto format_batch = [&](std::size_t b, std::vector<double>& values, std::string& out) {
    const std::size_t r0 = b * batch_rows;
    const std::size_t count = std::min(batch_rows, nr - r0);
    values.resize(count * nc);
    gather(ts, r0, count, op, values.data());
    out.clear();
    for (std::size_t k = 0; k < count; ++k) {
      fmt.print_doubles(out, std::span<const double>(values.data() + k * nc, nc));
    }
  };

  unsigned threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (threads == 1 || batches < 2) {
    std::vector<double> values;
    std::string out;
    for (std::size_t b = 0; b < batches; ++b) {
      format_batch(b, values, out);
      rt::fwrite_bytes(fid, out);
      progress.update(b + 1, batches);
    }
    return;
  }

  // Slot b % slots holds batch b from its formatting until it has been written.
  const std::size_t slots = std::min<std::size_t>(2 * threads, kMaxSlots);
  struct Slot {
    std::string text;
    std::size_t batch = SIZE_MAX;  // the batch whose text is ready in this slot
  };
  std::vector<Slot> ring(slots);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t written = 0;  // batches written so far
  bool stop = false;
  std::exception_ptr failure;
  std::atomic<std::size_t> next{0};

  auto worker = [&] {
    std::vector<double> values;
    std::string text;
    try {
    for (;;) {
      std::size_t b = next.fetch_add(1);
      if (b >= batches) return;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || b < written + slots; });
        if (stop) return;
      }
      format_batch(b, values, text);
      std::lock_guard lock(mu);
      ring[b % slots].text.swap(text);
      ring[b % slots].batch = b;
      cv.notify_all();
    }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      stop = true;
      cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
  };
  try {
    std::string text;
    for (std::size_t b = 0; b < batches; ++b) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return failure || ring[b % slots].batch == b; });
        if (failure) std::rethrow_exception(failure);
        text.swap(ring[b % slots].text);
      }
      rt::fwrite_bytes(fid, text);
      {
        std::lock_guard lock(mu);
        ++written;
        ring[b % slots].text.swap(text);
      }
      cv.notify_all();
      progress.update(b + 1, batches);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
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
      write_rows(asf, ts, fstring, [m](double v) { return v * m; }, asciifile.text());
    }
    rt::fclose(asf);
  }
  if (rt::text_equals(ts_write_flag, "h")) {
    const rt::Format fstring = row_format("%4.4x", nc);
    const Array hexfile = path_fileext(output_file_name, Array::text("hex"));
    rt::display_named("hexfile", hexfile);
    const int asf = open_export(hexfile, "w+", "HEX");
    write_rows(asf, ts, fstring, [](double v) { return v + 32768.0; }, hexfile.text());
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
