#include "hdf4/hdf4_gateway.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "hdf4/direct_read.hpp"
#include "runtime/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace tapsift::platform {
namespace {

using testing::TempDir;
using tools::DataSet;
using tools::NumberType;

std::vector<double> zeros_like(const std::vector<std::int32_t>& dims) {
  return std::vector<double>(dims.size(), 0.0);
}
std::vector<double> as_doubles(const std::vector<std::int32_t>& dims) {
  return std::vector<double>(dims.begin(), dims.end());
}

// Expects `value` to hold the block start + edges of `ds` in column order: element
// (i0, i1, ...) of the value is element (start0 + i0, start1 + i1, ...) of the data set.
void expect_block(const rt::Array& value, const DataSet& ds, const std::vector<std::size_t>& start,
                  const std::vector<std::size_t>& edges, const std::string& what) {
  std::size_t rank = edges.size();
  rt::Dims shape(edges.begin(), edges.end());
  if (rank == 1) shape.insert(shape.begin(), 1);
  ASSERT_EQ(value.dims(), shape) << what;
  std::vector<std::size_t> idx(rank, 0);
  for (std::size_t i = 0; i < value.numel(); ++i) {
    std::size_t rest = i;
    for (std::size_t d = 0; d < rank; ++d) {
      idx[d] = rest % edges[d];
      rest /= edges[d];
    }
    std::uint64_t file_index = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      file_index = file_index * static_cast<std::uint64_t>(ds.dims[d]) + start[d] + idx[d];
    }
    double expected = tools::element_value(ds, file_index);
    if (value.at(i) != expected) {
      ADD_FAILURE() << what << ": element " << i << " is " << value.at(i) << ", expected "
                    << expected;
      return;
    }
  }
}

class HdfGatewayTest : public ::testing::Test {
 protected:
  // Writes `data_sets` and opens the file; data set j then has index j.
  HdfId open(const std::vector<DataSet>& data_sets,
             const std::vector<tools::Attribute>& file_attributes = {}) {
    path_ = dir_.file("test.hdf");
    tools::write_data_sets(data_sets, file_attributes, path_);
    HdfId id = g_->start(path_);
    EXPECT_GT(id, 0);
    return id;
  }
  HdfId select(HdfId sd_id, std::int32_t index) { return g_->select(sd_id, index); }
  rt::Array read(HdfId sds, std::vector<double> start, std::vector<double> edges) {
    return g_->readdata(sds, {std::move(start), std::move(edges)});
  }
  rt::Array read_whole(HdfId sds) {
    const HdfDataSetInfo info = g_->getinfo(sds);
    return read(sds, zeros_like(info.dims), as_doubles(info.dims));
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<HdfGateway> g_ = make_hdf4_gateway();
};

TEST_F(HdfGatewayTest, StartGivesMinusOneWhenTheFileCannotBeOpened) {
  std::string not_hdf = dir_.file("notes.hdf");
  testing::write_file(not_hdf, std::string(4096, 'x'));
  const std::string cases[] = {dir_.file("missing.hdf"), not_hdf, dir_.path().string()};
  for (const std::string& name : cases) EXPECT_EQ(g_->start(name), -1) << name;
}

// A file opened by another of its names: the library is given that name, messages name the
// file as the user gave it.
TEST_F(HdfGatewayTest, AFileOpenedByAnotherNameIsShownByTheNameGiven) {
  tools::TapFileSpec desc;
  desc.taps = 3;
  desc.samples = 4;
  path_ = dir_.file("opened.hdf");
  tools::write_data_sets(tools::tap_file_data_sets(desc), {}, path_);
  const std::string shown = "/as/the/user/named/it.hdf";
  EXPECT_EQ(g_->start(shown), -1);
  g_->open_as(shown, path_);
  const HdfId sd = g_->start(shown);
  ASSERT_GT(sd, 0);
  EXPECT_EQ(g_->fileinfo(sd).ndatasets, 4);
  try {
    g_->select(sd, 99);
    ADD_FAILURE() << "data set 99 selected";
  } catch (const rt::Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Could not select data set 99 of file " + shown + ": ", 0), 0u)
        << message;
    EXPECT_EQ(message.find(path_), std::string::npos) << message;
  }
}

TEST_F(HdfGatewayTest, FileInfoAndDataSetInfo) {
  tools::TapFileSpec desc;
  desc.taps = 5;
  desc.samples = 7;
  desc.file_attributes.push_back({"Operator", NumberType::kChar8, "jd", {}});
  HdfId sd = open(tools::tap_file_data_sets(desc), desc.file_attributes);

  const HdfFileInfo fi = g_->fileinfo(sd);
  EXPECT_EQ(fi.ndatasets, 4);
  EXPECT_EQ(fi.nattrs, 1);

  const HdfDataSetInfo info = g_->getinfo(select(sd, 3));
  EXPECT_EQ(info.name, "Time_Series");
  EXPECT_EQ(info.rank, 2);
  EXPECT_EQ(info.dims, (std::vector<std::int32_t>{5, 7}));
  EXPECT_EQ(info.number_type, 22);  // DFNT_INT16
  EXPECT_EQ(info.nattrs, 2);
}

TEST_F(HdfGatewayTest, WholeReadsGiveClassShapeAndColumnOrder) {
  struct Case {
    DataSet ds;
    rt::ClassId cls;
  };
  const Case cases[] = {
      {{"Text", NumberType::kChar8, {5}, {}, "run42", {}, {}}, rt::ClassId::kChar},
      {{"Padded", NumberType::kChar8, {8}, {}, std::string("a/b\0\0", 5), {}, {}},
       rt::ClassId::kChar},
      {{"Grid", NumberType::kChar8, {2, 3}, {}, "abcdef", {}, {}}, rt::ClassId::kChar},
      {{"Taps", NumberType::kInt32, {6}, {101, 102, 102, 104, -5, 2000000000}, {}, {}, {}},
       rt::ClassId::kInt32},
      {{"Scalar", NumberType::kFloat64, {1}, {0.001}, {}, {}, {}}, rt::ClassId::kDouble},
      {{"Series", NumberType::kInt16, {5, 7}, {}, {}, 3, {}}, rt::ClassId::kInt16},
      {{"OneRow", NumberType::kInt16, {1, 9}, {}, {}, 4, {}}, rt::ClassId::kInt16},
      {{"OneColumn", NumberType::kFloat32, {9, 1}, {}, {}, 5, {}}, rt::ClassId::kSingle},
      {{"Bytes", NumberType::kInt8, {3, 4}, {}, {}, 6, {}}, rt::ClassId::kInt8},
      {{"Image", NumberType::kUInt8, {4, 3, 3}, {}, {}, 7, {}}, rt::ClassId::kUInt8},
      {{"U16", NumberType::kUInt16, {3, 2}, {}, {}, 8, {}}, rt::ClassId::kUInt16},
      {{"U32", NumberType::kUInt32, {2, 3, 4}, {}, {}, 9, {}}, rt::ClassId::kUInt32},
      {{"Cube4", NumberType::kFloat64, {2, 3, 2, 2}, {}, {}, {}, {}}, rt::ClassId::kDouble},
  };
  std::vector<DataSet> sets;
  for (const Case& c : cases) sets.push_back(c.ds);
  HdfId sd = open(sets);
  for (std::size_t j = 0; j < sets.size(); ++j) {
    const Case& c = cases[j];
    rt::Array r = read(select(sd, static_cast<std::int32_t>(j)), zeros_like(c.ds.dims),
                       as_doubles(c.ds.dims));
    EXPECT_EQ(r.cls(), c.cls) << c.ds.name;
    std::vector<std::size_t> edges(c.ds.dims.begin(), c.ds.dims.end());
    expect_block(r, c.ds, std::vector<std::size_t>(edges.size(), 0), edges, c.ds.name);
  }
}

TEST_F(HdfGatewayTest, HyperslabReadsTheBlockAsked) {
  DataSet grid{"Time_Series", NumberType::kInt16, {6, 10}, {}, {}, 11, {}};
  DataSet cube{"Cube", NumberType::kInt32, {4, 5, 6}, {}, {}, 12, {}};
  HdfId sd = open({grid, cube});
  struct Case {
    int index;
    const DataSet* ds;
    std::vector<std::size_t> start, edges;
  };
  const Case cases[] = {
      {0, &grid, {1, 2}, {3, 4}},       {0, &grid, {5, 9}, {1, 1}},
      {0, &grid, {0, 3}, {6, 1}},       {1, &cube, {1, 0, 2}, {2, 5, 3}},
      {1, &cube, {3, 4, 0}, {1, 1, 6}},
  };
  for (const Case& c : cases) {
    std::vector<double> st(c.start.begin(), c.start.end());
    std::vector<double> ed(c.edges.begin(), c.edges.end());
    rt::Array value = read(select(sd, c.index), st, ed);
    expect_block(value, *c.ds, c.start, c.edges, c.ds->name);
  }
}

TEST_F(HdfGatewayTest, BadBlocksRaiseNamingTheDataSet) {
  HdfId sd = open({DataSet{"Time_Series", NumberType::kInt16, {6, 10}, {}, {}, 1, {}}});
  HdfId sds = select(sd, 0);
  struct Case {
    const char* what;
    std::vector<double> start, edges;
  };
  const Case cases[] = {
      {"negative start", {-1, 0}, {6, 10}},
      {"start + edges beyond the rows", {1, 0}, {6, 10}},
      {"start beyond the columns", {0, 10}, {1, 1}},
      {"negative edge", {0, 0}, {-1, 10}},
      {"fractional start", {0.5, 0}, {1, 1}},
      {"too few entries", {0}, {6}},
      {"too many entries", {0, 0, 0}, {6, 10, 1}},
  };
  for (const Case& c : cases) {
    try {
      read(sds, c.start, c.edges);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const rt::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Could not read data set Time_Series: ", 0), 0u)
          << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(select(sd, 1), rt::Error);
  EXPECT_THROW(g_->getinfo(12345), rt::Error);
}

TEST_F(HdfGatewayTest, EmptyDataSetsAndEmptyBlocksGiveEmptyValuesOfTheirClass) {
  HdfId sd = open({DataSet{"Nothing", NumberType::kFloat64, {0}, {}, {}, {}, {}},
                   DataSet{"Rows", NumberType::kInt16, {0, 4}, {}, {}, {}, {}},
                   DataSet{"Grid", NumberType::kInt32, {3, 4}, {}, {}, {}, {}}});
  rt::Array nothing = read_whole(select(sd, 0));
  EXPECT_EQ(nothing.cls(), rt::ClassId::kDouble);
  EXPECT_EQ(nothing.dims(), (rt::Dims{1, 0}));
  rt::Array rows = read_whole(select(sd, 1));
  EXPECT_EQ(rows.cls(), rt::ClassId::kInt16);
  EXPECT_EQ(rows.dims(), (rt::Dims{0, 4}));
  rt::Array none = read(select(sd, 2), {3, 1}, {0, 2});
  EXPECT_EQ(none.cls(), rt::ClassId::kInt32);
  EXPECT_EQ(none.dims(), (rt::Dims{0, 2}));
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
  HdfId sds = select(open({ds}), 0);
  struct Case {
    const char* name;
    rt::ClassId cls;
    std::vector<double> values;
  };
  std::vector<double> long_name(255, 'n');
  long_name.push_back('!');
  const Case cases[] = {
      {"Units", rt::ClassId::kChar, {'P', 'a'}},  {"Rate", rt::ClassId::kDouble, {400}},
      {"Range", rt::ClassId::kInt32, {-5, 7, 9}}, {"Gain", rt::ClassId::kSingle, {0.5}},
      {"Name", rt::ClassId::kChar, long_name},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::int32_t index = static_cast<std::int32_t>(k);
    const HdfAttrInfo info = g_->attrinfo(sds, index);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.count, static_cast<std::int32_t>(c.values.size())) << c.name;
    std::optional<rt::Array> r = g_->readattr(sds, index);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->cls(), c.cls) << c.name;
    ASSERT_EQ(r->dims(), (rt::Dims{1, c.values.size()})) << c.name;
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(r->at(i), c.values[i]) << c.name;
  }
  // An attribute that is not there: attrinfo raises, readattr gives no value.
  EXPECT_THROW(g_->attrinfo(sds, 5), rt::Error);
  EXPECT_FALSE(g_->readattr(sds, 5).has_value());
}

// Each layout and coder as the file declares it: the chunk sizes in the file's order, the coder
// and the parameters the file stores with it, the file that holds an external data set.
TEST_F(HdfGatewayTest, DescribeStorageGivesChunksCoderAndParameters) {
  using Parameters = std::vector<std::pair<std::string, std::int64_t>>;
  const struct Case {
    const char* what;
    std::vector<std::int32_t> chunk;
    bool compressed;
    tools::Coder coder;
    std::vector<std::uint64_t> expected_chunk;
    std::string compression;
    Parameters parameters;
  } cases[] = {
      {"contiguous", {}, false, tools::Coder::kDeflate, {}, "", {}},
      {"chunked", {2, 5}, false, tools::Coder::kDeflate, {2, 5}, "", {}},
      {"deflated chunks", {3, 4}, true, tools::Coder::kDeflate, {3, 4}, "deflate", {{"level", 6}}},
      {"deflated as one stream", {}, true, tools::Coder::kDeflate, {}, "deflate", {{"level", 6}}},
      {"rle", {}, true, tools::Coder::kRle, {}, "rle", {}},
      {"rle chunks", {1, 7}, true, tools::Coder::kRle, {1, 7}, "rle", {}},
      {"skipping huffman",
       {},
       true,
       tools::Coder::kSkippingHuffman,
       {},
       "skipping_huffman",
       {{"skip_size", 2}}},
  };
  std::vector<DataSet> sets;
  for (const Case& c : cases) {
    DataSet ds{c.what, NumberType::kInt16, {6, 10}, {}, {}, 7, {}};
    ds.chunk = c.chunk;
    ds.deflate = c.compressed;
    ds.coder = c.coder;
    sets.push_back(ds);
  }
  // And one whose elements lie in a file of their own, and records of an unlimited dimension
  // appended in two writes (in linked blocks).
  DataSet external{"external", NumberType::kInt16, {6, 10}, {}, {}, 7, {}};
  external.external_file = dir_.file("elements.dat");
  sets.push_back(external);
  DataSet records{"records", NumberType::kInt16, {100, 3}, {}, {}, 7, {}};
  records.unlimited = true;
  records.appended_records = 50;
  sets.push_back(records);
  const HdfId sd = open(sets);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::optional<rt::DataSetStorage> storage =
        g_->describe_storage(select(sd, static_cast<std::int32_t>(k)));
    ASSERT_TRUE(storage.has_value()) << c.what;
    EXPECT_EQ(storage->chunk, c.expected_chunk) << c.what;
    EXPECT_EQ(storage->compression, c.compression) << c.what;
    EXPECT_EQ(storage->parameters, c.parameters) << c.what;
    EXPECT_EQ(storage->external_file, "") << c.what;
    EXPECT_FALSE(storage->linked_blocks) << c.what;
  }
  const auto k = static_cast<std::int32_t>(std::size(cases));
  const std::optional<rt::DataSetStorage> storage = g_->describe_storage(select(sd, k));
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->external_file, external.external_file);
  EXPECT_EQ(storage->external_offset, 0u);
  EXPECT_TRUE(storage->chunk.empty());
  EXPECT_FALSE(storage->linked_blocks);
  const std::optional<rt::DataSetStorage> linked = g_->describe_storage(select(sd, k + 1));
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->linked_blocks);
  EXPECT_TRUE(linked->chunk.empty());
  EXPECT_EQ(linked->external_file, "");
  EXPECT_EQ(linked->compression, "");
}

// The file's own attributes are read through its identifier, as a data set's through its own.
TEST_F(HdfGatewayTest, TheFilesOwnAttributesComeBackByItsIdentifier) {
  const HdfId sd = open({DataSet{"d", NumberType::kInt16, {2}, {}, {}, 1, {}}},
                        {{"Campaign", NumberType::kChar8, "wind", {}},
                         {"Gains", NumberType::kFloat64, {}, {0.5, -2}}});
  ASSERT_EQ(g_->fileinfo(sd).nattrs, 2);
  EXPECT_EQ(g_->attrinfo(sd, 0).name, "Campaign");
  EXPECT_EQ(g_->attrinfo(sd, 1).name, "Gains");
  const std::optional<rt::Array> gains = g_->readattr(sd, 1);
  ASSERT_TRUE(gains.has_value());
  ASSERT_EQ(gains->dims(), (rt::Dims{1, 2}));
  EXPECT_EQ(gains->at(1), -2);
  EXPECT_EQ(testing::error_of([&] {
              g_->attrinfo(sd, 2);
            }).rfind("Could not read attribute 2 of the file", 0),
            0u);
}

TEST_F(HdfGatewayTest, CloseAllEndsEveryIdentifier) {
  HdfId sd = open({DataSet{"A", NumberType::kInt8, {3}, {}, {}, {}, {}}});
  HdfId sds = select(sd, 0);
  g_->closeall();
  EXPECT_THROW(g_->getinfo(sds), rt::Error);
  EXPECT_THROW(g_->fileinfo(sd), rt::Error);
  // The file is free again, and a second closeall has nothing left to close.
  HdfId again = g_->start(path_);
  EXPECT_GT(again, 0);
  EXPECT_EQ(g_->fileinfo(again).ndatasets, 1);
  g_->closeall();
  EXPECT_NO_THROW(g_->closeall());
}

// Sizes above one read block, with row counts that are no multiple of a block or a tile, stored
// plain and compressed.
TEST_F(HdfGatewayTest, LargeReadsEqualTheValuesWritten) {
  const DataSet cases[] = {
      {"Time_Series", NumberType::kInt16, {517, 9001}, {}, {}, 21, {}},
      {"Wide", NumberType::kFloat64, {3, 400001}, {}, {}, 22, {}},
      {"Cube", NumberType::kInt16, {301, 130, 151}, {}, {}, 23, {}},
      {"Long", NumberType::kChar8, {9000001}, {}, {}, 24, {}},
  };
  std::vector<DataSet> sets(std::begin(cases), std::end(cases));
  // Compressed as one stream, wider than a read block: read in blocks of whole rows.
  DataSet wide_deflated{"WideDeflated", NumberType::kFloat64, {3, 400001}, {}, {}, 25, {}};
  DataSet cube_deflated{"CubeDeflated", NumberType::kInt16, {3, 1000, 1500}, {}, {}, 26, {}};
  for (DataSet* ds : {&wide_deflated, &cube_deflated}) {
    ds->deflate = true;
    sets.push_back(*ds);
  }
  HdfId sd = open(sets);
  for (std::size_t j = 0; j < sets.size(); ++j) {
    rt::Array value = read_whole(select(sd, static_cast<std::int32_t>(j)));
    std::vector<std::size_t> edges(sets[j].dims.begin(), sets[j].dims.end());
    expect_block(value, sets[j], std::vector<std::size_t>(edges.size(), 0), edges, sets[j].name);
  }
}

}  // namespace
}  // namespace tapsift::platform

// The HDF library loses some of its identifier records (atoms) for good once chunked or
// compressed data sets have been written and read in a process; the leak checker of the
// sanitizer build is told so. (Identifiers this program leaves open are not leaks: the library's
// tables still hold them.)
extern "C" const char* __lsan_default_suppressions() { return "leak:HAregister_atom\n"; }

namespace tapsift::platform {
namespace {

struct StoredCase {
  DataSet ds;
  bool direct;  // stored so that it is read straight from the file
};

DataSet random_set(const std::string& name, NumberType type, std::vector<std::int32_t> dims,
                   std::uint64_t seed) {
  DataSet ds{name, type, std::move(dims), {}, {}, seed, {}};
  return ds;
}

std::vector<StoredCase> stored_cases() {
  std::vector<StoredCase> cases;
  const NumberType types[] = {NumberType::kChar8,  NumberType::kInt8,    NumberType::kUInt8,
                              NumberType::kInt16,  NumberType::kUInt16,  NumberType::kInt32,
                              NumberType::kUInt32, NumberType::kFloat32, NumberType::kFloat64};
  std::uint64_t seed = 100;
  for (NumberType t : types) {
    const std::string name(tools::number_type_name(t));
    cases.push_back({random_set(name, t, {37, 129}, ++seed), true});
    DataSet chunked = random_set(name + "_chunked", t, {37, 129}, ++seed);
    chunked.chunk = {5, 17};  // edge chunks stored whole, partly outside the data set
    cases.push_back({chunked, true});
    DataSet little = random_set(name + "_little", t, {9, 31}, ++seed);
    little.little_endian = true;
    cases.push_back({little, true});
  }
  // Several pieces of a read, in both dimensions, and units of one row or one column.
  cases.push_back({random_set("Pieces", NumberType::kInt16, {300, 9001}, ++seed), true});
  cases.push_back({random_set("Row", NumberType::kInt16, {1, 70001}, ++seed), true});
  cases.push_back({random_set("Column", NumberType::kFloat64, {7001, 1}, ++seed), true});
  DataSet rows = random_set("RowChunks", NumberType::kUInt16, {130, 300}, ++seed);
  rows.chunk = {1, 300};
  cases.push_back({rows, true});
  // Deflated as one stream, small (decoded whole) and larger than is decoded whole (in order), and
  // deflated chunks: decoded by the direct read; compressed with a method other than deflate:
  // the library's read.
  DataSet deflated = random_set("Deflated", NumberType::kInt16, {37, 129}, ++seed);
  deflated.deflate = true;
  cases.push_back({deflated, true});
  DataSet stream = random_set("DeflatedStream", NumberType::kInt16, {70, 70001}, ++seed);
  stream.deflate = true;
  cases.push_back({stream, true});
  DataSet rle_chunks = random_set("RleChunks", NumberType::kInt16, {37, 129}, ++seed);
  rle_chunks.chunk = {8, 8};
  rle_chunks.deflate = true;
  rle_chunks.coder = tools::Coder::kRle;
  cases.push_back({rle_chunks, false});
  for (NumberType t : {NumberType::kInt32, NumberType::kInt16, NumberType::kFloat64}) {
    DataSet deflated_chunks = random_set(
        "DeflatedChunks_" + std::string(tools::number_type_name(t)), t, {37, 129}, ++seed);
    deflated_chunks.chunk = {8, 8};
    deflated_chunks.deflate = true;
    cases.push_back({deflated_chunks, true});
  }
  return cases;
}

// The blocks read of a data set of `dims`: the whole, and blocks that start and end inside
// units and pieces.
std::vector<HdfBlock> blocks_of(const std::vector<std::int32_t>& dims) {
  const double r = dims[0], c = dims[1];
  std::vector<HdfBlock> blocks = {{{0, 0}, {r, c}}, {{r - 1, c - 1}, {1, 1}}};
  if (r > 4 && c > 4) {
    blocks.push_back({{1, 2}, {r - 3, c - 4}});
    blocks.push_back({{3, 0}, {2, c}});
  }
  return blocks;
}

std::string bytes_of(const rt::Array& a) {
  const char* p = static_cast<const char*>(a.data());
  return p == nullptr ? std::string() : std::string(p, a.numel() * rt::element_size(a.cls()));
}

TEST(HdfDirectRead, GivesTheLibrarysArraysOnEveryClassAndStorage) {
  TempDir dir;
  const std::string path = dir.file("stored.hdf");
  const std::vector<StoredCase> cases = stored_cases();
  std::vector<DataSet> sets;
  for (const StoredCase& c : cases) sets.push_back(c.ds);
  tools::write_data_sets(sets, {}, path);

  // Every block through the library first, then straight from the file.
  std::vector<rt::Array> expected;
  {
    auto library = make_hdf4_gateway(Hdf4Options{false, nullptr});
    const HdfId sd = library->start(path);
    ASSERT_GT(sd, 0);
    for (std::size_t j = 0; j < cases.size(); ++j) {
      const HdfId sds = library->select(sd, static_cast<std::int32_t>(j));
      for (const HdfBlock& b : blocks_of(cases[j].ds.dims)) {
        expected.push_back(library->readdata(sds, b));
      }
    }
    library->closeall();
  }
  std::size_t direct_reads = 0;
  auto direct = make_hdf4_gateway(Hdf4Options{true, &direct_reads});
  const HdfId sd = direct->start(path);
  ASSERT_GT(sd, 0);
  std::size_t k = 0;
  for (std::size_t j = 0; j < cases.size(); ++j) {
    const HdfId sds = direct->select(sd, static_cast<std::int32_t>(j));
    for (const HdfBlock& b : blocks_of(cases[j].ds.dims)) {
      const std::size_t before = direct_reads;
      const rt::Array got = direct->readdata(sds, b);
      const std::string label = cases[j].ds.name + " block at " + std::to_string(b.start[0]) + "," +
                                std::to_string(b.start[1]);
      EXPECT_EQ(direct_reads - before, cases[j].direct ? 1u : 0u) << label;
      const rt::Array& want = expected[k++];
      EXPECT_EQ(got.cls(), want.cls()) << label;
      ASSERT_EQ(got.dims(), want.dims()) << label;
      EXPECT_TRUE(bytes_of(got) == bytes_of(want)) << label;
    }
    // Against the values written too, so that both paths cannot agree on a wrong value.
    std::vector<std::size_t> edges(cases[j].ds.dims.begin(), cases[j].ds.dims.end());
    expect_block(direct->readdata(sds, blocks_of(cases[j].ds.dims)[0]), cases[j].ds, {0, 0}, edges,
                 cases[j].ds.name);
  }
  direct->closeall();
}

// A file whose data set claims bytes beyond the file's end is read through the library, which
// reports the damage; the direct read never reads outside the file.
TEST(HdfDirectRead, ATruncatedFileIsLeftToTheLibrary) {
  TempDir dir;
  const std::string path = dir.file("cut.hdf");
  tools::write_data_sets({random_set("Time_Series", NumberType::kInt16, {64, 1000}, 5)}, {}, path);
  std::size_t direct_reads = 0;
  auto g = make_hdf4_gateway(Hdf4Options{true, &direct_reads});
  // Cut the file inside the data set's bytes, after the library has read its header.
  const HdfId sd = g->start(path);
  ASSERT_GT(sd, 0);
  const HdfId sds = g->select(sd, 0);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  EXPECT_THROW(g->readdata(sds, {{0, 0}, {64, 1000}}), rt::Error);
  EXPECT_EQ(direct_reads, 0u);
  g->closeall();
}

// Records of an unlimited dimension lie in the library's linked blocks: in one block, written
// at once, they are read straight from the file; appended after another data set, their blocks
// lie apart, so no direct read is planned and the library reads them.
TEST(HdfDirectRead, RecordsInLinkedBlocksApartAreLeftToTheLibrary) {
  TempDir dir;
  const struct Case {
    const char* what;
    std::int32_t records;
    std::int32_t appended;
    bool direct;
  } cases[] = {
      {"written at once, in one block", 40, 0, true},
      {"appended after another data set, in blocks apart", 100, 50, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("records.hdf");
    DataSet records = random_set("Time_Series", NumberType::kInt16, {c.records, 3}, 11);
    records.unlimited = true;
    records.appended_records = c.appended;
    tools::write_data_sets({records, random_set("Between", NumberType::kInt32, {20}, 12)}, {},
                           path);
    std::size_t direct_reads = 0;
    auto g = make_hdf4_gateway(Hdf4Options{true, &direct_reads});
    const HdfId sd = g->start(path);
    ASSERT_GT(sd, 0) << c.what;
    const HdfId sds = g->select(sd, 0);
    EXPECT_EQ(g->storage(sds).has_value(), c.direct) << c.what;
    const double rows = c.records;
    for (const HdfBlock& b : {HdfBlock{{0, 0}, {rows, 3}}, HdfBlock{{rows - 38, 1}, {30, 2}}}) {
      const std::vector<std::size_t> start(b.start.begin(), b.start.end());
      const std::vector<std::size_t> edges(b.edges.begin(), b.edges.end());
      expect_block(g->readdata(sds, b), records, start, edges, c.what);
    }
    EXPECT_EQ(direct_reads, c.direct ? 2u : 0u) << c.what;
    g->closeall();
  }
}

// A data set deflated as one stream larger than the rows its source keeps decoded: reads in any
// order (a row before those kept decodes the stream again from its start) give the library's
// values, in either order of the elements.
TEST(HdfDirectRead, AStreamReadInAnyOrderGivesTheLibrarysValues) {
  TempDir dir;
  const std::string path = dir.file("stream.hdf");
  DataSet ds = random_set("Stream", NumberType::kInt16, {300, 30001}, 7);  // 18 MB
  ds.deflate = true;
  tools::write_data_sets({ds}, {}, path);
  const HdfBlock blocks[] = {{{290, 0}, {10, 30001}}, {{0, 5}, {10, 100}}, {{5, 0}, {20, 30001}},
                             {{150, 7}, {1, 3}},      {{0, 0}, {300, 2}},  {{299, 30000}, {1, 1}}};
  auto library = make_hdf4_gateway(Hdf4Options{false, nullptr});
  const HdfId sd = library->start(path);
  ASSERT_GT(sd, 0);
  const HdfId sds = library->select(sd, 0);
  auto direct = make_hdf4_gateway();
  const HdfId dsd = direct->start(path);
  const std::optional<DirectLayout> layout = direct->storage(direct->select(dsd, 0));
  direct->closeall();
  ASSERT_TRUE(layout.has_value());
  ASSERT_TRUE(layout->deflated);
  const FileStatus first = system_calls().stat(path);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t start[2] = {0, 0}, edges[2] = {300, 30001};
  const std::optional<DirectPlan> plan =
      plan_direct_read(system_calls(), fd, *layout, start, edges);
  ::close(fd);
  ASSERT_TRUE(plan.has_value());
  const auto source = open_direct_source(system_calls(), path, first, *plan, "Stream");
  EXPECT_TRUE(source->streams_rows());
  for (const HdfBlock& b : blocks) {
    const rt::Array want = library->readdata(sds, b);
    const auto r0 = static_cast<std::uint64_t>(b.start[0]),
               c0 = static_cast<std::uint64_t>(b.start[1]);
    const auto n = static_cast<std::uint64_t>(b.edges[0]),
               m = static_cast<std::uint64_t>(b.edges[1]);
    std::string got(2 * n * m, '\0');
    source->read(r0, n, c0, m, got.data(), false);
    EXPECT_TRUE(got == bytes_of(want)) << "rows from " << r0 << ", columns from " << c0;
    std::string row_major(2 * n * m, '\0');
    source->read(r0, n, c0, m, row_major.data(), true);
    for (std::uint64_t i = 0; i < n && n * m < 1000; ++i) {
      for (std::uint64_t j = 0; j < m; ++j) {
        EXPECT_EQ(row_major.substr(2 * (i * m + j), 2), got.substr(2 * (i + j * n), 2));
      }
    }
  }
  library->closeall();
}

}  // namespace
}  // namespace tapsift::platform
