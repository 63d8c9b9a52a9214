// Times the ASCII export's row format ("%7.3f " per sample, then a line end) through the
// run-time's Format against a plain snprintf loop writing the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/format.hpp"

namespace {

// One round formats 60,000 x 100 = 6 million values. Each value lies in -32.768..32.767 and so
// fills exactly 7 characters plus a space, which makes a row 480,001 bytes with its line end.
constexpr std::size_t kColumns = 60000;
constexpr std::size_t kRows = 100;
constexpr int kRounds = 7;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's times keep their order. With seven rounds it returns v[3],
// the fourth fastest, which one slow round cannot shift. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using tapsift::rt::Array;
  using tapsift::rt::Format;

  // One conversion for each column, so a single pass over the format consumes a whole row and the
  // line end comes once per row.
  std::string row_format;
  for (std::size_t i = 0; i < kColumns; ++i) row_format += "%7.3f ";
  // A backslash and the letter n, not a line end: Format has to translate the escape itself for
  // its text to match the '\n' of the snprintf loop.
  row_format += "\\n";
  const Format format = Format::compile(row_format);

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kColumns));
  std::vector<Array> arrays;
  for (auto& row : rows) {
    for (double& x : row) x = sample(rng) * 0.001;
    // The same values as an Array, built here so that the conversion stays out of the timed loops.
    arrays.push_back(Array::row(row));
  }

  std::string engine_out, array_out, libc_out;
  std::vector<double> engine_times, array_times, libc_times;
  for (int round = 0; round < kRounds; ++round) {
    // Each output is emptied before its clock starts, so every round writes the full text anew.
    engine_out.clear();
    auto start = std::chrono::steady_clock::now();
    for (const auto& row : rows) format.print_doubles(engine_out, row);
    engine_times.push_back(seconds_since(start));

    array_out.clear();
    start = std::chrono::steady_clock::now();
    for (const Array& a : arrays) format.print(array_out, std::span<const Array>(&a, 1));
    array_times.push_back(seconds_since(start));

    libc_out.clear();
    start = std::chrono::steady_clock::now();
    for (const auto& row : rows) {
      char buf[64];
      for (double x : row) {
        int n = std::snprintf(buf, sizeof buf, "%7.3f ", x);
        libc_out.append(buf, static_cast<std::size_t>(n));
      }
      libc_out.push_back('\n');
    }
    libc_times.push_back(seconds_since(start));
  }

  // Times are comparable only for identical text, so a mismatch ends the run with status 1 before
  // any are printed. The strings hold the last round's output.
  if (engine_out != libc_out || array_out != libc_out) {
    std::fprintf(stderr, "format_bench: the outputs differ\n");
    return 1;
  }
  double engine = median(engine_times);
  double array = median(array_times);
  double libc = median(libc_times);
  std::printf("format_bench: %zu rows x %zu values, %zu bytes, median of %d rounds\n", kRows,
              kColumns, libc_out.size(), kRounds);
  std::printf("format_bench: print_doubles %.4f s, print %.4f s, snprintf %.4f s\n", engine, array,
              libc);
  // The ratio takes the slower of the two Format paths. The target is only printed and does not
  // affect the exit status.
  std::printf("format_bench: engine %.4f s, snprintf %.4f s, ratio %.1fx (target >= 4x)\n",
              std::max(engine, array), libc, libc / std::max(engine, array));
  return 0;
}
