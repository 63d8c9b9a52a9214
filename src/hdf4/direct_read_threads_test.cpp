#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hdf4/direct_read.hpp"
#include "support/failing_threads.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

// A direct read whose threads cannot all start reads every piece with those that did (the
// calling thread when none did): the same elements, no error.
TEST(DirectRead, ThreadsThatCannotStartLeaveNoPieceUnread) {
  constexpr std::uint64_t kRows = 300, kCols = 70;  // more rows than one piece holds
  testing::TempDir dir;
  std::string bytes(kRows * kCols * 2, '\0');
  for (std::size_t i = 0; i < kRows * kCols; ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(i * 7 + 1);
    std::memcpy(bytes.data() + 2 * i, &v, 2);
  }
  const std::string name = dir.file("unit.bin");
  testing::write_file(name, bytes);
  DirectLayout layout;
  layout.rows = layout.unit_rows = kRows;
  layout.cols = layout.unit_cols = kCols;
  layout.unit_offsets = {0};
  layout.cls = rt::ClassId::kUInt16;
  layout.elements = kernels::library_layout(rt::ClassId::kUInt16);
  ASSERT_TRUE(layout_fits(layout, bytes.size()));
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  DirectPlan plan;
  plan.layout = layout;
  plan.edges[0] = kRows;
  plan.edges[1] = kCols;
  for (std::size_t fail_from : {1, 2}) {
    testing::FailingThreads threads(fail_from);
    std::vector<std::uint16_t> out(kRows * kCols, 0xFFFF);
    read_direct(system_calls(), fd, plan, out.data(), "read failed: ", {"f.hdf", "d"}, threads);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      for (std::uint64_t c = 0; c < kCols; ++c) {
        ASSERT_EQ(out[r + c * kRows], static_cast<std::uint16_t>((r * kCols + c) * 7 + 1))
            << "threads failing from start " << fail_from << ": element (" << r << ", " << c << ")";
      }
    }
  }
  close(fd);
}

}  // namespace
}  // namespace tapsift::platform
