/*
 * Runs the HDF4 gateway against files written for the purpose: the fixture writes data sets to a
 * temporary directory, opens the file through the gateway and compares the elements that come back
 * with those the writer's tools compute. Control goes from start to select to the operations on
 * one data set, as each step needs the identifier the step before gave. Whole, partial and large
 * reads share one block check. The last two tests install a recording gateway instead and look at
 * forwarding and restoring alone.
 */
#include "platform/hdf_gateway.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace tapsift::rt {
namespace {

using testing::TempDir;
using tools::DataSet;
using tools::NumberType;

Array num(double v) { return Array::number(v); }
Array txt(const std::string& s) { return Array::text(s); }
Array row(std::initializer_list<double> v) { return Array::row(std::vector<double>(v)); }

std::vector<Array> call(HdfGateway& g, std::initializer_list<Array> args, int nargout,
                        std::string_view iface = "SD") {
  std::vector<Array> a(args);
  return g.call(iface, a, nargout);
}

// Expects `value` to hold the block start + edges of `ds` in column order: element
// (i0, i1, ...) of the value is element (start0 + i0, start1 + i1, ...) of the data set.
void expect_block(const Array& value, const DataSet& ds, const std::vector<std::size_t>& start,
                  const std::vector<std::size_t>& edges, const std::string& what) {
  std::size_t rank = edges.size();
  Dims shape(edges.begin(), edges.end());
  // A block of rank 1 comes back as a row: {5} is expected as 1 x 5.
  if (rank == 1) shape.insert(shape.begin(), 1);
  // Must come before the loop: with the shape settled, a zero edge means no elements, so the
  // remainder by edges[d] is never taken by zero. A failure here leaves this function, not the
  // calling test.
  ASSERT_EQ(value.dims(), shape) << what;
  std::vector<std::size_t> idx(rank, 0);
  for (std::size_t i = 0; i < value.numel(); ++i) {
    // Splits i with the first dimension running fastest: with edges {3, 4}, i = 4 gives idx {1,
    // 1}.
    std::size_t rest = i;
    for (std::size_t d = 0; d < rank; ++d) {
      idx[d] = rest % edges[d];
      rest /= edges[d];
    }
    // The file runs the other way, last dimension fastest. For dims {6, 10}, start {1, 2} and idx
    // {1, 1}: 0 * 6 + 1 + 1 = 2, then 2 * 10 + 2 + 1 = 23.
    std::uint64_t file_index = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      file_index = file_index * static_cast<std::uint64_t>(ds.dims[d]) + start[d] + idx[d];
    }
    double expected = tools::element_value(ds, file_index);
    if (value.at(i) != expected) {
      ADD_FAILURE() << what << ": element " << i << " is " << value.at(i) << ", expected "
                    << expected;
      // One report is enough: a shifted block in the large reads could otherwise give millions of
      // failures.
      return;
    }
  }
}

class HdfGatewayTest : public ::testing::Test {
 protected:
  // Writes `data_sets` and opens the file; data set j then has index j.
  double open(const std::vector<DataSet>& data_sets,
              const std::vector<tools::Attribute>& file_attributes = {}) {
    path_ = dir_.file("test.hdf");
    tools::write_data_sets(data_sets, file_attributes, path_);
    double id = call(*g_, {txt("start"), txt(path_), txt("read")}, 1)[0].at(0);
    EXPECT_GT(id, 0);
    return id;
  }
  double select(double sd_id, double index) {
    return call(*g_, {txt("select"), num(sd_id), num(index)}, 1)[0].at(0);
  }
  // The empty Array stands in the place of the stride, which must have no entries. Results are the
  // value, then the status.
  std::vector<Array> read(double sds, Array start, Array edges) {
    return call(*g_, {txt("readdata"), num(sds), start, Array(), edges}, 2);
  }
  // The third result of getinfo is a row with one size per dimension, so it serves unchanged as
  // the edges, and its length tells how many zeros the start needs.
  Array read_whole(double sds) {
    std::vector<Array> info = call(*g_, {txt("getinfo"), num(sds)}, 6);
    std::vector<double> zeros(info[2].numel(), 0.0);
    return read(sds, Array::row(zeros), info[2])[0];
  }

  TempDir dir_;
  std::string path_;
  // Declared after dir_, so destroyed before it: the gateway ends its open files before the
  // directory object goes.
  std::unique_ptr<HdfGateway> g_ = make_hdf4_gateway();
};

TEST_F(HdfGatewayTest, StartGivesMinusOneWhenTheFileCannotBeOpened) {
  std::string not_hdf = dir_.file("notes.hdf");
  testing::write_file(not_hdf, std::string(4096, 'x'));
  // A name with no file, 4096 bytes that are not HDF, and a directory: start answers each with the
  // value -1 and does not raise.
  const std::string cases[] = {dir_.file("missing.hdf"), not_hdf, dir_.path().string()};
  for (const std::string& name : cases) {
    std::vector<Array> r = call(*g_, {txt("start"), txt(name), txt("read")}, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at(0), -1) << name;
  }
}

TEST_F(HdfGatewayTest, FileInfoAndDataSetInfo) {
  tools::TapFileSpec desc;
  desc.taps = 5;
  desc.samples = 7;
  desc.file_attributes.push_back({"Operator", NumberType::kChar8, "jd", {}});
  double sd = open(tools::tap_file_data_sets(desc), desc.file_attributes);

  std::vector<Array> fi = call(*g_, {txt("fileinfo"), num(sd)}, 3);
  ASSERT_EQ(fi.size(), 3u);
  // The results are the number of data sets, the number of file attributes (the one added above)
  // and the status, 0 for success.
  EXPECT_EQ(fi[0].at(0), 4);
  EXPECT_EQ(fi[1].at(0), 1);
  EXPECT_EQ(fi[2].at(0), 0);

  std::vector<Array> info = call(*g_, {txt("getinfo"), num(select(sd, 3))}, 6);
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(info[0].text(), "Time_Series");
  EXPECT_EQ(info[0].dims(), (Dims{1, 11}));
  EXPECT_EQ(info[1].at(0), 2);
  EXPECT_EQ(info[2].dims(), (Dims{1, 2}));
  EXPECT_EQ(info[2].at(0), 5);
  EXPECT_EQ(info[2].at(1), 7);
  EXPECT_EQ(info[3].at(0), 22);  // DFNT_INT16
  EXPECT_EQ(info[4].at(0), 2);
  EXPECT_EQ(info[5].at(0), 0);

  // Fewer results than the operation has, and more: exactly as many as asked for.
  EXPECT_EQ(call(*g_, {txt("getinfo"), num(select(sd, 0))}, 0).size(), 1u);
  // select has a single output, so the two further results asked for are filled with empty values.
  std::vector<Array> many = call(*g_, {txt("select"), num(sd), num(1)}, 3);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(many[1].is_empty());
  EXPECT_TRUE(many[2].is_empty());
}

TEST_F(HdfGatewayTest, WholeReadsGiveClassShapeAndColumnOrder) {
  struct Case {
    DataSet ds;
    ClassId cls;
  };
  // Padded gives its length, 5, because a string built from the literal alone would stop at the
  // first zero byte and lose both. Cube4 takes the reordering to rank 4.
  const Case cases[] = {
      {{"Text", NumberType::kChar8, {5}, {}, "run42", {}, {}}, ClassId::kChar},
      {{"Padded", NumberType::kChar8, {8}, {}, std::string("a/b\0\0", 5), {}, {}}, ClassId::kChar},
      {{"Grid", NumberType::kChar8, {2, 3}, {}, "abcdef", {}, {}}, ClassId::kChar},
      {{"Taps", NumberType::kInt32, {6}, {101, 102, 102, 104, -5, 2000000000}, {}, {}, {}},
       ClassId::kInt32},
      {{"Scalar", NumberType::kFloat64, {1}, {0.001}, {}, {}, {}}, ClassId::kDouble},
      {{"Series", NumberType::kInt16, {5, 7}, {}, {}, 3, {}}, ClassId::kInt16},
      {{"OneRow", NumberType::kInt16, {1, 9}, {}, {}, 4, {}}, ClassId::kInt16},
      {{"OneColumn", NumberType::kFloat32, {9, 1}, {}, {}, 5, {}}, ClassId::kSingle},
      {{"Bytes", NumberType::kInt8, {3, 4}, {}, {}, 6, {}}, ClassId::kInt8},
      {{"Image", NumberType::kUInt8, {4, 3, 3}, {}, {}, 7, {}}, ClassId::kUInt8},
      {{"U16", NumberType::kUInt16, {3, 2}, {}, {}, 8, {}}, ClassId::kUInt16},
      {{"U32", NumberType::kUInt32, {2, 3, 4}, {}, {}, 9, {}}, ClassId::kUInt32},
      {{"Cube4", NumberType::kFloat64, {2, 3, 2, 2}, {}, {}, {}, {}}, ClassId::kDouble},
  };
  std::vector<DataSet> sets;
  for (const Case& c : cases) sets.push_back(c.ds);
  double sd = open(sets);
  for (std::size_t j = 0; j < sets.size(); ++j) {
    const Case& c = cases[j];
    std::vector<Array> r = read(
        select(sd, static_cast<double>(j)), Array::row(std::vector<double>(c.ds.dims.size(), 0.0)),
        Array::row(std::vector<double>(c.ds.dims.begin(), c.ds.dims.end())));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cls(), c.cls) << c.ds.name;
    EXPECT_EQ(r[1].at(0), 0) << c.ds.name;
    std::vector<std::size_t> edges(c.ds.dims.begin(), c.ds.dims.end());
    expect_block(r[0], c.ds, std::vector<std::size_t>(edges.size(), 0), edges, c.ds.name);
  }
}

TEST_F(HdfGatewayTest, HyperslabReadsTheBlockAsked) {
  DataSet grid{"Time_Series", NumberType::kInt16, {6, 10}, {}, {}, 11, {}};
  DataSet cube{"Cube", NumberType::kInt32, {4, 5, 6}, {}, {}, 12, {}};
  double sd = open({grid, cube});
  struct Case {
    int index;
    const DataSet* ds;
    std::vector<std::size_t> start, edges;
  };
  // {5, 9} with {1, 1} is the grid's last element, file index 5 * 10 + 9 = 59. {0, 3} with {6, 1}
  // is one column, whose elements lie 10 apart in the file. The last cube block covers file
  // indexes (3 * 5 + 4) * 6 = 114 to 119, the end of its 120 elements.
  const Case cases[] = {
      {0, &grid, {1, 2}, {3, 4}},       {0, &grid, {5, 9}, {1, 1}},
      {0, &grid, {0, 3}, {6, 1}},       {1, &cube, {1, 0, 2}, {2, 5, 3}},
      {1, &cube, {3, 4, 0}, {1, 1, 6}},
  };
  for (const Case& c : cases) {
    std::vector<double> st(c.start.begin(), c.start.end());
    std::vector<double> ed(c.edges.begin(), c.edges.end());
    Array value = read(select(sd, c.index), Array::row(st), Array::row(ed))[0];
    expect_block(value, *c.ds, c.start, c.edges, c.ds->name);
  }
}

TEST_F(HdfGatewayTest, BadBlocksRaiseNamingTheDataSet) {
  double sd = open({DataSet{"Time_Series", NumberType::kInt16, {6, 10}, {}, {}, 1, {}}});
  double sds = select(sd, 0);
  struct Case {
    const char* what;
    Array start, stride, edges;
  };
  // The limits are those of a 6 x 10 grid: start 1 plus 6 rows is 7, past 6, and start 10 plus 1
  // column is 11, past 10. A stride of ones would pick the same block but still raises.
  const Case cases[] = {
      {"negative start", row({-1, 0}), Array(), row({6, 10})},
      {"start + edges beyond the rows", row({1, 0}), Array(), row({6, 10})},
      {"start beyond the columns", row({0, 10}), Array(), row({1, 1})},
      {"negative edge", row({0, 0}), Array(), row({-1, 10})},
      {"fractional start", row({0.5, 0}), Array(), row({1, 1})},
      {"too few entries", row({0}), Array(), row({6})},
      {"too many entries", row({0, 0, 0}), Array(), row({6, 10, 1})},
      {"a stride", row({0, 0}), row({1, 1}), row({6, 10})},
  };
  for (const Case& c : cases) {
    try {
      call(*g_, {txt("readdata"), num(sds), c.start, c.stride, c.edges}, 2);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      // Searching backwards from position 0 can match only there, so this checks that the message
      // begins with the prefix and leaves the rest open.
      EXPECT_EQ(std::string(e.what()).rfind("Could not read data set Time_Series: ", 0), 0u)
          << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(select(sd, 1), Error);
  EXPECT_THROW(call(*g_, {txt("getinfo"), num(12345)}, 6), Error);
  EXPECT_THROW(call(*g_, {txt("nosuchop"), num(sd)}, 1), Error);
}

TEST_F(HdfGatewayTest, EmptyDataSetsAndEmptyBlocksGiveEmptyValuesOfTheirClass) {
  double sd = open({DataSet{"Nothing", NumberType::kFloat64, {0}, {}, {}, {}, {}},
                    DataSet{"Rows", NumberType::kInt16, {0, 4}, {}, {}, {}, {}},
                    DataSet{"Grid", NumberType::kInt32, {3, 4}, {}, {}, {}, {}}});
  Array nothing = read_whole(select(sd, 0));
  EXPECT_EQ(nothing.cls(), ClassId::kDouble);
  // No elements still make a row: 1 x 0, not 0 x 0.
  EXPECT_EQ(nothing.dims(), (Dims{1, 0}));
  Array rows = read_whole(select(sd, 1));
  EXPECT_EQ(rows.cls(), ClassId::kInt16);
  EXPECT_EQ(rows.dims(), (Dims{0, 4}));
  // Start 3 is one past the last row, yet it is accepted because no row is asked for: 3 + 0 does
  // not pass 3. The two columns stay in the shape.
  Array none = read(select(sd, 2), row({3, 1}), row({0, 2}))[0];
  EXPECT_EQ(none.cls(), ClassId::kInt32);
  EXPECT_EQ(none.dims(), (Dims{0, 2}));
}

TEST_F(HdfGatewayTest, AttributesComeBackAsRowsOfTheirClass) {
  DataSet ds{"Time_Series", NumberType::kInt16, {2, 3}, {}, {}, 1, {}};
  ds.attributes = {
      {"Units", NumberType::kChar8, "Pa", {}},
      {"Rate", NumberType::kFloat64, {}, {400}},
      {"Range", NumberType::kInt32, {}, {-5, 7, 9}},
      {"Gain", NumberType::kFloat32, {}, {0.5}},
      {"Name", NumberType::kChar8, std::string(255, 'n') + "!", {}},
  };
  double sds = select(open({ds}), 0);
  struct Case {
    const char* name;
    ClassId cls;
    std::vector<double> values;
  };
  // The last of the 256 characters differs from the rest, so a value cut off at 255 shows up.
  std::vector<double> long_name(255, 'n');
  long_name.push_back('!');
  const Case cases[] = {
      {"Units", ClassId::kChar, {'P', 'a'}},  {"Rate", ClassId::kDouble, {400}},
      {"Range", ClassId::kInt32, {-5, 7, 9}}, {"Gain", ClassId::kSingle, {0.5}},
      {"Name", ClassId::kChar, long_name},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    std::vector<Array> info = call(*g_, {txt("attrinfo"), num(sds), num(k)}, 4);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0].text(), c.name);
    EXPECT_EQ(info[2].at(0), static_cast<double>(c.values.size())) << c.name;
    std::vector<Array> r = call(*g_, {txt("readattr"), num(sds), num(k)}, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].at(0), 0) << c.name;
    EXPECT_EQ(r[0].cls(), c.cls) << c.name;
    ASSERT_EQ(r[0].dims(), (Dims{1, c.values.size()})) << c.name;
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(r[0].at(i), c.values[i]) << c.name;
  }
  // An attribute that is not there: attrinfo raises, readattr gives status -1 and no value.
  EXPECT_THROW(call(*g_, {txt("attrinfo"), num(sds), num(5)}, 4), Error);
  // The five attributes have indexes 0 to 4, so 5 is the first one past them.
  std::vector<Array> missing = call(*g_, {txt("readattr"), num(sds), num(5)}, 2);
  EXPECT_TRUE(missing[0].is_empty());
  EXPECT_EQ(missing[1].at(0), -1);
}

TEST_F(HdfGatewayTest, CloseAllEndsEveryIdentifier) {
  double sd = open({DataSet{"A", NumberType::kInt8, {3}, {}, {}, {}, {}}});
  double sds = select(sd, 0);
  std::vector<Array> r = call(*g_, {txt("closeall")}, 1, "ML");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is_empty());
  // Both old identifiers are tried before the file is opened again, so no newly given identifier
  // can be taken for them.
  EXPECT_THROW(call(*g_, {txt("getinfo"), num(sds)}, 6), Error);
  EXPECT_THROW(call(*g_, {txt("fileinfo"), num(sd)}, 3), Error);
  // The file is free again, and a second closeall has nothing left to close.
  double again = call(*g_, {txt("start"), txt(path_), txt("read")}, 1)[0].at(0);
  EXPECT_GT(again, 0);
  EXPECT_EQ(call(*g_, {txt("fileinfo"), num(again)}, 3)[0].at(0), 1);
  call(*g_, {txt("closeall")}, 1, "ML");
  EXPECT_NO_THROW(call(*g_, {txt("closeall")}, 1, "ML"));
}

// Sizes above one read block, with row counts that are no multiple of a block or a tile.
TEST_F(HdfGatewayTest, LargeReadsEqualTheValuesWritten) {
  // The sizes run from 9,000,001 bytes (Long) to 11,817,260 bytes (Cube: 301 * 130 * 151 values of
  // 2 bytes), in ranks 1, 2 and 3.
  const DataSet cases[] = {
      {"Time_Series", NumberType::kInt16, {517, 9001}, {}, {}, 21, {}},
      {"Wide", NumberType::kFloat64, {3, 400001}, {}, {}, 22, {}},
      {"Cube", NumberType::kInt16, {301, 130, 151}, {}, {}, 23, {}},
      {"Long", NumberType::kChar8, {9000001}, {}, {}, 24, {}},
  };
  std::vector<DataSet> sets(std::begin(cases), std::end(cases));
  double sd = open(sets);
  for (std::size_t j = 0; j < sets.size(); ++j) {
    Array value = read_whole(select(sd, static_cast<double>(j)));
    std::vector<std::size_t> edges(sets[j].dims.begin(), sets[j].dims.end());
    expect_block(value, sets[j], std::vector<std::size_t>(edges.size(), 0), edges, sets[j].name);
  }
}

// Records the calls it gets and answers with `answer`.
class RecordingGateway : public HdfGateway {
 public:
  std::vector<Array> call(std::string_view iface, std::span<const Array> args,
                          int nargout) override {
    iface_ = iface;
    // Copied because a span does not own what it views, and the tests look at the arguments after
    // the call. nargout must not be negative, as the cast below would make it a huge count.
    args_.assign(args.begin(), args.end());
    nargout_ = nargout;
    return std::vector<Array>(static_cast<std::size_t>(nargout), answer_);
  }
  std::string iface_;
  std::vector<Array> args_;
  int nargout_ = -1;
  Array answer_;
};

TEST(HdfForwarding, HdfsdAndHdfmlForwardToTheInstalledGateway) {
  // fake is declared before scope and so outlives it: the previous gateway is back in place before
  // fake is destroyed.
  RecordingGateway fake;
  ScopedGateway scope(fake);
  EXPECT_EQ(&gateway(), &fake);
  std::vector<Array> args = {txt("fileinfo"), num(7)};

  EXPECT_EQ(hdfsd(args, 0).size(), 1u);
  EXPECT_EQ(fake.iface_, "SD");
  EXPECT_EQ(fake.nargout_, 1);
  ASSERT_EQ(fake.args_.size(), 2u);
  EXPECT_EQ(fake.args_[0].text(), "fileinfo");
  EXPECT_EQ(fake.args_[1].at(0), 7);
  EXPECT_EQ(hdfsd(args, 3).size(), 3u);

  std::vector<Array> close = {txt("closeall")};
  // answer_ is still a default Array, which is empty, so hdfml drops the one result it asked for.
  // Once the answer is the number 5, the same call gives it back.
  EXPECT_TRUE(hdfml(close, 0).empty());
  EXPECT_EQ(fake.iface_, "ML");
  EXPECT_EQ(fake.nargout_, 1);
  fake.answer_ = num(5);
  ASSERT_EQ(hdfml(close, 0).size(), 1u);
  EXPECT_EQ(hdfml(close, 2).size(), 2u);
}

// Scopes nest like a stack: each puts back the gateway it displaced, so leaving the inner block
// brings back outer, not the first gateway. Addresses are compared, so no gateway is called.
TEST(HdfForwarding, ScopedGatewayRestoresThePreviousOne) {
  HdfGateway* before = &gateway();
  {
    RecordingGateway outer;
    ScopedGateway a(outer);
    {
      RecordingGateway inner;
      ScopedGateway b(inner);
      EXPECT_EQ(&gateway(), &inner);
    }
    EXPECT_EQ(&gateway(), &outer);
  }
  EXPECT_EQ(&gateway(), before);
}

}  // namespace
}  // namespace tapsift::rt
