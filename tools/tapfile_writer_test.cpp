/*
 * Tests the HDF4 writer by round trip: a TapFileSpec is written into a temporary directory, then
 * read back through the SD interface rather than the project's own code. The layout and dimension
 * tests compare what read_layout returns with literal expectations, where the order of the data
 * sets counts. The other two tests read nothing back: one calls element_value directly, the other
 * expects write_tap_file to throw.
 */
#include "tools/tapfile_writer.hpp"

#include <gtest/gtest.h>
#include <mfhdf.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tapsift::tools {
namespace {

using testing::TempDir;

struct Info {
  std::string name;
  std::vector<int32> dims;
  int32 type;
};

// Reads the names, dimensions and types of every data set with the library's own read API.
std::vector<Info> read_layout(const std::string& path) {
  std::vector<Info> out;
  int32 sd = SDstart(path.c_str(), DFACC_READ);
  if (sd == FAIL) throw std::runtime_error("cannot open " + path);
  int32 n = 0, nattrs = 0;
  SDfileinfo(sd, &n, &nattrs);
  for (int32 i = 0; i < n; ++i) {
    int32 sds = SDselect(sd, i);
    char name[H4_MAX_NC_NAME + 1];
    int32 rank, dims[H4_MAX_VAR_DIMS], type, na;
    SDgetinfo(sds, name, &rank, dims, &type, &na);
    // SDgetinfo fills only the first rank entries of dims, so the copy stops there; the rest of
    // the array is uninitialized.
    out.push_back({name, std::vector<int32>(dims, dims + rank), type});
    SDendaccess(sds);
  }
  SDend(sd);
  return out;
}

std::vector<std::string> names(const std::vector<Info>& layout) {
  std::vector<std::string> out;
  for (const Info& i : layout) out.push_back(i.name);
  return out;
}

TEST(TapFileWriter, LayoutFollowsTheDescription) {
  TempDir dir;
  struct Case {
    const char* what;
    TapFileSpec desc;
    std::vector<std::string> names;
  };
  TapFileSpec plain;
  TapFileSpec ts_first;
  ts_first.ts_first = true;
  ts_first.file_name.reset();
  ts_first.images = {1, 3};
  ts_first.extras.push_back(DataSet{"Cube", NumberType::kFloat32, {2, 3, 4}, {}, {}, {}, {}});
  const Case cases[] = {
      {"default", plain, {"File_Name", "Tap_Position_List", "Ts_Multiplier", "Time_Series"}},
      {"time series first, no name, images, extra",
       ts_first,
       {"Ts_Multiplier", "Time_Series", "Tap_Position_List", "Image_1", "Image_3", "Cube"}},
  };
  for (const Case& c : cases) {
    // Both cases write to the same path, so the second passes only if the writer replaces the
    // existing file instead of adding to it.
    std::string path = dir.file("layout.hdf");
    write_tap_file(c.desc, path);
    EXPECT_EQ(names(read_layout(path)), c.names) << c.what;
  }
}

TEST(TapFileWriter, DimensionsAndTypes) {
  TempDir dir;
  TapFileSpec desc;
  desc.taps = 5;
  desc.samples = 7;
  desc.images = {2};
  desc.extras.push_back(DataSet{"Empty", NumberType::kFloat64, {0}, {}, {}, {}, {}});
  std::string path = dir.file("dims.hdf");
  write_tap_file(desc, path);
  std::vector<Info> layout = read_layout(path);
  // Four default data sets, then Image_2 and Empty. A fatal assertion, because the indexing below
  // reaches layout[5].
  ASSERT_EQ(layout.size(), 6u);
  // This 5 is the length of the name and only happens to equal taps; the 5 in layout[1] follows
  // taps.
  EXPECT_EQ(layout[0].dims, (std::vector<int32>{5}));  // "run42"
  EXPECT_EQ(layout[0].type, DFNT_CHAR8);
  EXPECT_EQ(layout[1].dims, (std::vector<int32>{5}));
  EXPECT_EQ(layout[1].type, DFNT_INT32);
  EXPECT_EQ(layout[3].dims, (std::vector<int32>{5, 7}));
  EXPECT_EQ(layout[3].type, DFNT_INT16);
  EXPECT_EQ(layout[4].dims, (std::vector<int32>{24, 32, 3}));
  EXPECT_EQ(layout[4].type, DFNT_UINT8);
  // A leading dimension of 0 is accepted and reads back as 0, whereas RefusesBadInput expects a 0
  // in a later dimension to be rejected.
  EXPECT_EQ(layout[5].dims, (std::vector<int32>{0}));
}

TEST(TapFileWriter, RandomValuesAreDeterministicAndSpreadOverTheRange) {
  DataSet ds{"Time_Series", NumberType::kInt16, {4, 1000}, {}, {}, 42, {}};
  double lo = 0, hi = 0;
  // The index is flat over both dimensions: 4 * 1000 = 4000 elements. The fixed seed makes the
  // extremes the same on every run.
  for (std::uint64_t i = 0; i < 4000; ++i) {
    double v = element_value(ds, i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, -30000);
  EXPECT_GT(hi, 30000);
  DataSet other = ds;
  other.random_seed = 43;
  EXPECT_EQ(element_value(ds, 17), element_value(DataSet(ds), 17));
  EXPECT_NE(element_value(ds, 17), element_value(other, 17));
}

TEST(TapFileWriter, RefusesBadInput) {
  TempDir dir;
  struct Case {
    const char* what;
    TapFileSpec desc;
    std::string path;
  };
  TapFileSpec wrong_count;
  // taps and samples keep their defaults, which three values must not match for this case to hold.
  wrong_count.ts_values = {1, 2, 3};
  TapFileSpec unknown_target;
  unknown_target.added_attributes.push_back(
      {"Nothing", Attribute{"A", NumberType::kChar8, "x", {}}});
  TapFileSpec zero_inner;
  zero_inner.extras.push_back(DataSet{"Bad", NumberType::kInt8, {2, 0}, {}, {}, {}, {}});
  const Case cases[] = {
      {"values of the wrong count", wrong_count, dir.file("a.hdf")},
      {"attribute of no data set", unknown_target, dir.file("b.hdf")},
      {"inner dimension 0", zero_inner, dir.file("c.hdf")},
      {"directory missing", TapFileSpec{}, dir.file("no/such/dir.hdf")},
  };
  for (const Case& c : cases) {
    // Classes derived from std::runtime_error pass too, but a std::logic_error such as
    // std::invalid_argument would fail the test.
    EXPECT_THROW(write_tap_file(c.desc, c.path), std::runtime_error) << c.what;
  }
}

}  // namespace
}  // namespace tapsift::tools
