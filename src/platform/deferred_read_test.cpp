/*
 * Checks that read_deferred returns the planned block and refuses a file that no longer fits the
 * plan. data_file_bytes supplies the contents and plan_for the matching DeferredRead, with the
 * device and inode the file has at that moment. Each element's value tells its row and column, so
 * a wrong order or offset shows in the result. The second test plans first, then alters the file
 * or the plan, and compares the error's message.
 */
#include "platform/deferred_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/input_file.hpp"
#include "runtime/error.hpp"
#include "support/temp_dir.hpp"

namespace {

using tapsift::platform::DeferredRead;
using tapsift::platform::read_deferred;

// A file of 7 bytes of padding, then a 2-by-3 data set of big-endian int16 stored row by row:
// row r, column c holds 10 * r + c.
std::string data_file_bytes() {
  std::string bytes(7, 'x');
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The high byte comes first and is 0 throughout, since the largest value, 10 * 1 + 2 = 12,
      // fits in the low byte.
      bytes.push_back(0);
      bytes.push_back(static_cast<char>(10 * r + c));
    }
  }
  return bytes;
}

// The whole data set of `file`, as planned on the file as it is now.
DeferredRead plan_for(const std::string& file) {
  DeferredRead d;
  const tapsift::platform::FileStatus status = tapsift::platform::InputFile(file).status();
  d.device = status.device;
  d.inode = status.inode;
  d.layout.rows = 2;
  d.layout.cols = 3;
  // One unit covers the whole data set, so the grid of units is 1 by 1 and takes a single offset,
  // just past the padding.
  d.layout.unit_rows = 2;
  d.layout.unit_cols = 3;
  d.layout.unit_offsets = {7};
  d.layout.elements = {2, 2, true};
  d.edges[0] = 2;
  d.edges[1] = 3;
  d.fail = "Could not read data set Time_Series: ";
  return d;
}

TEST(DeferredRead, ReadsTheBlockInColumnOrderIntoMemoryOfItsOwn) {
  tapsift::testing::TempDir dir;
  const std::string file = dir.file("d.hdf");
  tapsift::testing::write_file(file, data_file_bytes());
  DeferredRead d = plan_for(file);
  // Columns 1 and 2 hold 1, 2 in row 0 and 11, 12 in row 1; with the row index running fastest
  // they come out as 1, 11, 2, 12.
  d.start[1] = 1;
  d.edges[1] = 2;
  const std::shared_ptr<std::byte[]> data = read_deferred(file, d, 4 * sizeof(std::int16_t));
  std::int16_t got[4];
  std::memcpy(got, data.get(), sizeof got);
  EXPECT_EQ(std::vector<std::int16_t>(got, got + 4), (std::vector<std::int16_t>{1, 11, 2, 12}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.get()) % (std::uintptr_t{2} << 20), 0u);
}

// The file must still be the one the read was planned on, and hold the layout.
TEST(DeferredRead, RefusesAFileThatIsNoLongerTheOnePlannedOn) {
  const std::string changed =
      "Could not read data set Time_Series: the file changed while it was read";
  const struct Case {
    const char* what;
    std::function<void(const std::string& file, DeferredRead& d)> change;
    std::string message;
  } cases[] = {
      {"replaced by another file",
       [](const std::string& file, DeferredRead&) {
         // The new file has the same bytes and is created while the old one still exists, so its
         // inode differs and only the identity gives the change away.
         const std::string other = file + ".new";
         tapsift::testing::write_file(other, data_file_bytes());
         ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
       },
       changed},
      {"cut short",
       [](const std::string& file, DeferredRead&) {
         // Of the 7 + 6 * 2 = 19 bytes 12 remain, which leaves the unit at offset 7 with 5 of its
         // 12 bytes.
         tapsift::testing::write_file(file, data_file_bytes().substr(0, 12));
       },
       changed},
      {"a layout outside the file",
       [](const std::string&, DeferredRead& d) { d.layout.unit_offsets = {100}; }, changed},
      {"gone", [](const std::string& file, DeferredRead&) { std::remove(file.c_str()); },
       "Could not read data set Time_Series: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tapsift::testing::TempDir dir;
    const std::string file = dir.file("d.hdf");
    tapsift::testing::write_file(file, data_file_bytes());
    DeferredRead d = plan_for(file);
    c.change(file, d);
    try {
      read_deferred(file, d, 6 * sizeof(std::int16_t));
      ADD_FAILURE() << "no error";
    } catch (const tapsift::rt::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
