// Times the quick look alone (drawing with Cairo and encoding with libpng, no file), and the
// statistics' accumulation of row-major and column-major blocks, on a 1024 x 300,000 int16 time
// history of noise. Usage: look_bench [samples] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/look_picture.hpp"
#include "statistics/tap_statistics.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy to sort. For an even count it returns the upper of the two middle values: v[2] of
// four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tapsift;
  const std::size_t taps = 1024, samples = argc > 1 ? std::stoul(argv[1]) : 300000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 3000);
  // Every call below gets these same four rows, so 300,000 samples need 2.4 MB instead of the 614
  // MB of the whole history.
  std::vector<std::int16_t> block(std::size_t{4} * samples);  // four rows, row by row
  // The noise has no bounds, and converting a double outside int16's range is undefined, hence the
  // clamp before the cast.
  for (auto& v : block) v = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0, 32767.0));

  statistics::TimeHistoryStatistics stats(
      rt::ClassId::kInt16, taps, samples,
      statistics::cells_for(taps, samples, platform::kLookBottom.width));
  auto start = std::chrono::steady_clock::now();
  // 1024 taps in steps of 4 make 256 calls, each covering the full length of its four rows.
  for (std::size_t row = 0; row < taps; row += 4) {
    stats.add_block(row, 4, 0, samples, block.data(), true);
  }
  const double row_major = seconds_since(start);
  std::printf("accumulation, row-major blocks:    %7.1f ns a sample (one thread)\n",
              row_major / (taps * samples) * 1e9);
  // A second accumulator, so that the column-major pass does not add to the statistics the picture
  // is drawn from.
  statistics::TimeHistoryStatistics by_column(rt::ClassId::kInt16, taps, samples, 1400);
  std::vector<std::int16_t> band(taps * 4096);
  for (auto& v : band) v = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0, 32767.0));
  start = std::chrono::steady_clock::now();
  // Whole bands only: 300,000 samples give 73 bands, and the last 992 columns are left out. The
  // division below rounds samples down the same way, to 299,008, so the time per sample counts
  // just what was added.
  for (std::size_t col = 0; col + 4096 <= samples; col += 4096) {
    by_column.add_block(0, taps, col, 4096, band.data(), false);
  }
  const double column_major = seconds_since(start);
  std::printf("accumulation, column-major blocks: %7.1f ns a sample (one thread)\n",
              column_major / (taps * (samples / 4096 * 4096)) * 1e9);

  start = std::chrono::steady_clock::now();
  const std::vector<statistics::TapSummary> summaries = stats.summaries(0.001);
  std::printf("summaries of %zu taps:              %7.1f ms\n", taps, seconds_since(start) * 1e3);
  std::vector<double> tap_numbers(taps);
  for (std::size_t i = 0; i < taps; ++i) tap_numbers[i] = 3301 + static_cast<double>(i);
  platform::LookInput look;
  // The three escapes are a dash in UTF-8. The space after them is needed: a hex escape takes in
  // every hex digit that follows, and the b of "bench" is one.
  look.title = "bench \xe2\x80\x94 bench.hdf";
  look.taps = tap_numbers;
  look.summaries = summaries;
  // Held by pointer, so stats has to outlive every look_png call below.
  look.stats = &stats;
  // The same factor as given to summaries above, so that both are scaled alike.
  look.multiplier = 0.001;
  std::vector<double> times;
  std::size_t bytes = 0;
  // Each run draws and encodes the picture again; the size printed is the last run's.
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    bytes = platform::look_png(look).size();
    times.push_back(seconds_since(start));
  }
  std::printf("quick look, drawn and encoded:     %7.1f ms (median of %d), %zu bytes\n",
              median(times) * 1e3, runs, bytes);
}
