#include "report/run_statistics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/error.hpp"
#include "support/failing_threads.hpp"

namespace tapsift {
namespace {

using rt::Array;

// An int16 value whose element (r, c) is (r * 7 + c) % 100, read as blocks; the read of number
// `fail_at` (from 1; 0: none) raises.
class Elements final : public rt::ElementSource {
 public:
  explicit Elements(int fail_at = 0) : fail_at_(fail_at) {}
  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    if (++reads_ == fail_at_) rt::raise("Could not read data set Time_Series: planted fault");
    auto* out = static_cast<std::int16_t*>(dst);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < cols; ++c) {
        out[row_major ? r * cols + c : c * rows + r] =
            static_cast<std::int16_t>(((row + r) * 7 + col + c) % 100);
      }
    }
  }
  std::uint64_t unit_rows() const override { return 1; }
  std::uint64_t unit_cols() const override { return 1; }
  void check_unchanged() const override {}

 private:
  int fail_at_;
  mutable std::atomic<int> reads_{0};
};

// 600 taps of 200,000 samples: rows of 400 KB, read in parts by the pass of its own.
constexpr std::size_t kRows = 600, kCols = 200000;

TEST(RunStatistics, ThePassOfItsOwnIsCompleteWithTheThreadsThatStart) {
  for (std::size_t fail_from : {1, 3}) {
    testing::FailingThreads starter(fail_from);
    RunStatistics stats(
        Array::from_source(rt::ClassId::kInt16, kRows, kCols, std::make_shared<Elements>()));
    stats.complete(ReportOptions{}, starter);  // raises when an element is missed
  }
}

TEST(RunStatistics, AFailedReadOfThePassEndsItWithItsError) {
  RunStatistics stats(
      Array::from_source(rt::ClassId::kInt16, kRows, kCols, std::make_shared<Elements>(40)));
  try {
    stats.complete(ReportOptions{});
    ADD_FAILURE() << "no error";
  } catch (const rt::Error& e) {
    EXPECT_NE(std::string(e.what()).find("planted fault"), std::string::npos) << e.what();
  }
}

TEST(RunStatistics, AnExportThatReadsPartOfTheTimeHistoryIsAFault) {
  RunStatistics stats(Array::from_source(rt::ClassId::kInt16, 4, 10, std::make_shared<Elements>()));
  std::int16_t block[20];
  stats.observed().source()->read(0, 2, 0, 10, block, false);
  EXPECT_THROW(stats.complete(ReportOptions{}), rt::Error);
}

}  // namespace
}  // namespace tapsift
