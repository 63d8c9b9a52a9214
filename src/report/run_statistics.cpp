#include "report/run_statistics.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/look_picture.hpp"
#include "formats/whole_file.hpp"
#include "hdfload/schema.hpp"
#include "kernels/block_reorder.hpp"
#include "processes/kept_buffers.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"
#include "statistics/stats_csv.hpp"
#include "terminal/console.hpp"

namespace tapsift {

namespace {

using rt::Array;
using statistics::TimeHistoryStatistics;

// The pieces of the pass of its own: about this many bytes of samples each, whole rows where a
// row is shorter: a piece stays in the cache of its thread from its read to its sums.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
constexpr unsigned kMaxThreads = 16;

// The elements of `inner`, each block read also added to `stats`.
class ObservedSource : public rt::ElementSource {
 public:
  ObservedSource(std::shared_ptr<const rt::ElementSource> inner, TimeHistoryStatistics& stats,
                 std::size_t element)
      : inner_(std::move(inner)), stats_(stats), element_(element) {}

  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    if (row_major || rows == 1 || cols == 1) {
      inner_->read(row, rows, col, cols, dst, row_major);
      stats_.add_block(row, rows, col, cols, dst, row_major);
      return;
    }
    // Column order asked: a group of rows at a time read row by row, added while each row's
    // samples are consecutive, then put in column order, so that the elements are reordered
    // once, not into column order by the read and back by the statistics.
    const std::uint64_t group = std::max<std::uint64_t>(1, kGroupBytes / (cols * element_));
    std::vector<std::byte> scratch(std::min(group, rows) * cols * element_);
    const kernels::ElementLayout same{element_, element_, false};
    for (std::uint64_t g = 0; g < rows; g += group) {
      const std::uint64_t n = std::min(group, rows - g);
      inner_->read(row + g, n, col, cols, scratch.data(), true);
      stats_.add_block(row + g, n, col, cols, scratch.data(), true);
      kernels::reorder_2d(scratch.data(), n, cols, static_cast<std::byte*>(dst) + g * element_,
                          rows, 0, cols, same);
    }
  }
  std::uint64_t unit_rows() const override { return inner_->unit_rows(); }
  std::uint64_t unit_cols() const override { return inner_->unit_cols(); }
  bool decodes_units() const override { return inner_->decodes_units(); }
  bool streams_rows() const override { return inner_->streams_rows(); }
  std::uint64_t kept_bytes(std::uint64_t row, std::uint64_t rows) const override {
    return inner_->kept_bytes(row, rows);
  }
  void check_unchanged() const override { inner_->check_unchanged(); }
  // The copy's reads are the ones added.
  std::shared_ptr<const rt::ElementSource> decoded_copy(
      const std::function<int()>& open_file) const override {
    std::shared_ptr<const rt::ElementSource> inner = inner_->decoded_copy(open_file);
    if (inner == nullptr) return nullptr;
    return std::make_shared<ObservedSource>(std::move(inner), stats_, element_);
  }

 private:
  // A group of rows read at once holds about this many bytes.
  static constexpr std::size_t kGroupBytes = std::size_t{1} << 20;
  std::shared_ptr<const rt::ElementSource> inner_;
  TimeHistoryStatistics& stats_;
  std::size_t element_;
};

double multiplier_of(const rt::Record& pd) {
  if (!pd.has(schema::kTsMultiplier)) return 1.0;
  const Array& m = pd.get(schema::kTsMultiplier);
  if (m.is_char() || m.numel() != 1) {
    rt::raise("Ts_Multiplier must be a single number; it is a " + std::string(m.class_name()) +
              " value of size " + rt::dims_text(m.dims()) + ".");
  }
  return m.at(0);
}

// One tap number per row of the time history.
std::vector<double> tap_numbers(const rt::Record& pd, std::size_t rows) {
  const Array& list = pd.get(schema::kTapPositionList);
  if (list.is_char() || list.numel() != rows) {
    rt::raise("The statistics need one tap number for each of the " + std::to_string(rows) +
              " rows of Time_Series; Tap_Position_List is a " + std::string(list.class_name()) +
              " value of size " + rt::dims_text(list.dims()) + ".");
  }
  std::vector<double> taps(rows);
  for (std::size_t i = 0; i < rows; ++i) taps[i] = list.at(i);
  return taps;
}

std::string title_of(const rt::Record& pd, const std::string& input_file) {
  std::string name;
  if (pd.has(schema::kFileName) && pd.get(schema::kFileName).is_char()) {
    name = pd.get(schema::kFileName).text();
    name = name.substr(0, name.find('\0'));
  }
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (name.empty()) return input_file;
  return input_file.empty() ? name : name + " \xe2\x80\x94 " + input_file;
}

}  // namespace

RunStatistics::RunStatistics(const Array& ts) : ts_(ts) {
  if (ts.dims().size() != 2) {
    rt::raise("No statistics of a time history of size " + rt::dims_text(ts.dims()) +
              ": taps by samples expected.");
  }
  stats_ = std::make_unique<TimeHistoryStatistics>(
      ts.cls(), ts.rows(), ts.cols(),
      statistics::cells_for(ts.rows(), ts.cols(), platform::kLookBottom.width));
}

Array RunStatistics::observed() const {
  if (ts_.source() == nullptr) return ts_;
  return Array::from_source(
      ts_.cls(), ts_.rows(), ts_.cols(),
      std::make_shared<ObservedSource>(ts_.shared_source(), *stats_, rt::element_size(ts_.cls())));
}

void RunStatistics::complete(const ReportOptions& options, platform::ThreadStarter& starter) {
  if (stats_->complete()) return;
  if (stats_->added() != 0) {
    rt::raise(
        "Internal error: the export read some elements of the time history other than "
        "once each.");
  }
  const rt::ElementSource* source = ts_.source();
  if (source == nullptr) {
    stats_->add_array(ts_);
    return;
  }
  const std::size_t rows = ts_.rows(), cols = ts_.cols();
  const std::size_t element = rt::element_size(ts_.cls());
  const std::size_t row_bytes = cols * element;
  // Pieces of whole rows, or parts of one row (whole storage units across where they fit).
  std::size_t piece_rows =
      std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(row_bytes, 1));
  std::size_t part_cols = cols;
  if (row_bytes > kPieceBytes) {
    piece_rows = 1;
    const std::size_t unit =
        static_cast<std::size_t>(std::max<std::uint64_t>(source->unit_cols(), 1));
    part_cols = std::max<std::size_t>(kPieceBytes / element, 1);
    if (unit < cols && unit <= part_cols) part_cols = part_cols / unit * unit;
  }
  const std::size_t parts = (cols + part_cols - 1) / part_cols;
  const std::size_t row_pieces = (rows + piece_rows - 1) / piece_rows;
  platform::ProgressLine line(options.input_file, options.progress, "Reading");
  const std::size_t pieces = row_pieces * parts;
  // Each thread takes the next piece: they are only read, in no order.
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  const std::thread::id calling_thread = std::this_thread::get_id();
  const auto work = [&] {
    std::vector<std::byte> buffer;
    try {
      for (std::size_t p; !failed.load() && (p = next.fetch_add(1)) < pieces;) {
        const std::size_t r0 = p / parts * piece_rows, c0 = p % parts * part_cols;
        const std::size_t nr = std::min(piece_rows, rows - r0);
        const std::size_t nc = std::min(part_cols, cols - c0);
        // The buffer keeps its size from piece to piece: nothing is zeroed that a read fills.
        if (buffer.size() < nr * nc * element) buffer.resize(nr * nc * element);
        source->read(r0, nr, c0, nc, buffer.data(), true);
        stats_->add_block(r0, nr, c0, nc, buffer.data(), true);
        const std::size_t finished = done.fetch_add(1) + 1;
        // The progress line is the calling thread's alone.
        if (std::this_thread::get_id() == calling_thread) line.update(finished, pieces);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
      failed.store(true);
    }
  };
  source->check_unchanged();
  {
    // Every thread is joined when the block is left, however it is left.
    std::vector<std::thread> threads(platform::thread_count(pieces, kMaxThreads) - 1);
    struct Joined {
      std::vector<std::thread>& threads;
      ~Joined() {
        for (std::thread& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joined{threads};
    for (std::thread& t : threads) {
      if (starter.start(t, work) != 0) break;  // done without the threads that cannot start
    }
    work();
  }
  if (first_error) std::rethrow_exception(first_error);
  source->check_unchanged();
  if (!stats_->complete()) rt::raise("Internal error: the statistics' pass missed elements.");
}

void RunStatistics::write(const rt::Record& pd, const RunOutputs& outputs,
                          const ReportOptions& options, platform::SystemCalls& sys) const {
  if (!outputs.stats_file || !outputs.look_file) {
    rt::raise("The list of the run's outputs names no statistics files.");
  }
  const double m = multiplier_of(pd);
  const std::vector<double> taps = tap_numbers(pd, ts_.rows());
  const std::vector<statistics::TapSummary> summaries = stats_->summaries(m);
  const std::string csv =
      statistics::stats_csv(taps, summaries, options.first_sample, options.sample_step);
  platform::write_whole_file(*outputs.stats_file,
                             reinterpret_cast<const unsigned char*>(csv.data()), csv.size(), sys);
  if (options.written) options.written(*outputs.stats_file);
  // The picture's surfaces are made after the export: the memory the export kept for the next
  // FILE goes first, so that it does not lie idle beside them.
  platform::let_go_of_kept();
  platform::LookInput look;
  look.title = title_of(pd, options.input_file);
  look.taps = taps;
  look.summaries = summaries;
  look.stats = stats_.get();
  look.multiplier = m;
  look.first_sample = options.first_sample;
  look.step = options.sample_step;
  platform::write_look(look, *outputs.look_file, sys);
  if (options.written) options.written(*outputs.look_file);
}

}  // namespace tapsift
