#include "hdfload/isolated_load.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hdf4/hdf4_gateway.hpp"
#include "hdfload/load_hdf_file.hpp"
#include "hdfload/shape_only.hpp"
#include "hdfload/shared_record.hpp"
#include "runtime/error.hpp"
#include "support/error_of.hpp"
#include "support/fake_gateway.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace {

using tapsift::load_hdf_file;
using tapsift::load_hdf_file_isolated;
using tapsift::rt::Array;
using tapsift::rt::Record;

std::string load_error(const std::vector<Array>& args,
                       tapsift::platform::HdfGateway* hdf = nullptr) {
  std::unique_ptr<tapsift::platform::HdfGateway> real = tapsift::platform::make_hdf4_gateway();
  try {
    load_hdf_file_isolated(hdf != nullptr ? *hdf : *real, args);
  } catch (const tapsift::rt::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The elements of `x` in column order, read from its source when it has one.
std::vector<std::byte> elements(const Array& x) {
  std::vector<std::byte> out(x.numel() * tapsift::rt::element_size(x.cls()));
  if (out.empty()) return out;
  if (x.source() != nullptr) {
    x.source()->read(0, x.rows(), 0, x.cols(), out.data(), false);
  } else {
    std::memcpy(out.data(), x.data(), out.size());
  }
  return out;
}

void expect_same(const Record& a, const Record& b) {
  ASSERT_EQ(a.field_names(), b.field_names());
  for (const std::string& name : a.field_names()) {
    const Array& x = a.get(name);
    const Array& y = b.get(name);
    EXPECT_EQ(x.cls(), y.cls()) << name;
    EXPECT_EQ(x.dims(), y.dims()) << name;
    ASSERT_EQ(x.numel(), y.numel()) << name;
    EXPECT_TRUE(elements(x) == elements(y)) << name;
  }
}

// The load's budget at its edges: whole 32 MB of file earn a second of CPU time each, the cap on
// that, the idle bound and its override, the heap allowance and its cap at half the memory.
TEST(IsolatedLoad, BoundsAtTheirEdges) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr std::uint64_t kMB = std::uint64_t{1} << 20, kGB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  struct Case {
    const char* what;
    std::uint64_t file_size, memory;
    const char* idle_env;
    milliseconds cpu, idle;
    std::uint64_t heap;
  } cases[] = {
      {"an empty file", 0, 64 * kGB, nullptr, seconds(2), seconds(30), kGB},
      {"one byte short of 32 MB", 32 * kMB - 1, 64 * kGB, nullptr, seconds(2), seconds(30),
       kGB + 4 * (32 * kMB - 1)},
      {"exactly 32 MB", 32 * kMB, 64 * kGB, nullptr, seconds(3), seconds(30), kGB + 128 * kMB},
      {"614 MB", 614 * kMB, 64 * kGB, nullptr, seconds(2 + 19), seconds(30), kGB + 2456 * kMB},
      {"a file past the cap on CPU time", kHuge, kHuge, nullptr,
       seconds(2 + (std::int64_t{1} << 30)), seconds(30), kHuge / 2},
      {"heap allowance capped at half the memory", 100, 2 * kGB, nullptr, seconds(2), seconds(30),
       kGB},
      {"the idle bound from the environment", 0, 64 * kGB, "5", seconds(2), seconds(5), kGB},
      {"0 in the environment keeps 30 s", 0, 64 * kGB, "0", seconds(2), seconds(30), kGB},
      {"a word in the environment keeps 30 s", 0, 64 * kGB, "soon", seconds(2), seconds(30), kGB},
  };
  for (const Case& c : cases) {
    const tapsift::platform::ChildBounds b =
        tapsift::isolated_load_bounds(c.file_size, c.memory, c.idle_env);
    EXPECT_EQ(b.cpu, c.cpu) << c.what;
    EXPECT_EQ(b.cpu_per_output_mb, milliseconds(125)) << c.what;
    EXPECT_EQ(b.idle, c.idle) << c.what;
    EXPECT_EQ(b.heap_allowance, c.heap) << c.what;
    EXPECT_EQ(b.output, nullptr) << c.what;
  }
}

// The same record as an in-process load, for every load flag, on a file with every class the
// loader makes (and an empty data set, images and attributes).
TEST(IsolatedLoad, GivesTheRecordOfTheLoadInThisProcess) {
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  tapsift::tools::TapFileSpec spec;
  spec.taps = 5;
  spec.samples = 33;
  spec.images = {1, 3};
  spec.extras.push_back({"Empty", tapsift::tools::NumberType::kInt16, {0, 4}, {}, "", {}, {}});
  spec.extras.push_back({"Cube", tapsift::tools::NumberType::kFloat32, {2, 3, 4}, {}, "", {}, {}});
  spec.extras.push_back({"Note", tapsift::tools::NumberType::kChar8, {9}, {}, "some text", {}, {}});
  tapsift::tools::write_tap_file(spec, path);
  const std::vector<std::vector<Array>> cases = {
      {Array::text(path), Array::text("a")},
      {Array::text(path), Array::text("n")},
      {Array::text(path), Array::text("s"), Array::number(102), Array::number(104),
       Array::number(3), Array::number(30)},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1].text());
    auto hdf = tapsift::platform::make_hdf4_gateway();
    expect_same(load_hdf_file_isolated(*hdf, args), load_hdf_file(*hdf, args));
  }
}

// The time history comes from its file, read by this process when it is used, when it lies plainly
// in the file (contiguous, chunked, byte order either way) or in deflated chunks; else (deflated
// as one stream) it is read in the child. A
// two-dimensional tap list, which the loader itself looks at for a subset, is read in the child
// all the same.
TEST(IsolatedLoad, TimeHistoriesReadStraightFromTheFileAreTheLibrarysValues) {
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  const struct Case {
    const char* what;
    std::vector<std::int32_t> chunk;
    bool little_endian;
    bool deflate;
  } cases[] = {{"contiguous", {}, false, false},
               {"chunked", {3, 7}, false, false},
               {"little-endian", {}, true, false},
               {"deflated chunks", {3, 7}, false, true},
               {"deflated as one stream", {}, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tapsift::tools::TapFileSpec spec;
    spec.taps = 6;
    spec.samples = 40;
    spec.ts_chunk = c.chunk;
    spec.ts_little_endian = c.little_endian;
    spec.ts_deflate = c.deflate;
    std::vector<tapsift::tools::DataSet> sets = tapsift::tools::tap_file_data_sets(spec);
    for (tapsift::tools::DataSet& ds : sets) {
      if (ds.name == "Tap_Position_List") ds.dims = {1, spec.taps};
    }
    tapsift::tools::write_data_sets(sets, {}, path);
    const std::vector<std::vector<Array>> loads = {
        {Array::text(path), Array::text("a")},
        {Array::text(path), Array::text("s"), Array::number(102), Array::number(105),
         Array::number(4), Array::number(33)},
    };
    for (const auto& args : loads) {
      auto direct = tapsift::platform::make_hdf4_gateway();
      auto library = tapsift::platform::make_hdf4_gateway({false});
      const Record isolated = load_hdf_file_isolated(*direct, args);
      EXPECT_NE(isolated.get("Time_Series").source(), nullptr);
      expect_same(isolated, load_hdf_file(*library, args));
    }
  }
}

// A large time history only the library decodes (RLE, skipping Huffman; in one block or in
// chunks; of any class) is decoded by the load in bands of rows into a file of its own, and its
// value, read from there, is the library's: in bands of whole rows of chunks, and where a row of
// chunks is larger than a band in parts of one or more whole chunks across it; of the whole time
// history and of a block that starts inside a chunk. A write to that file that fails ends the
// load with a message that says so.
TEST(IsolatedLoad, ATimeHistoryTheLibraryDecodesIsDecodedInBandsIntoAFileOfItsOwn) {
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  using tapsift::tools::Coder;
  using tapsift::tools::NumberType;
  const struct Case {
    const char* what;
    Coder coder;
    std::vector<std::int32_t> chunk;
    NumberType type;
  } cases[] = {{"RLE in one block", Coder::kRle, {}, NumberType::kInt16},
               {"RLE in chunks", Coder::kRle, {3, 7}, NumberType::kInt16},
               {"skipping Huffman in chunks", Coder::kSkippingHuffman, {3, 7}, NumberType::kInt16},
               {"skipping Huffman, float32", Coder::kSkippingHuffman, {}, NumberType::kFloat32}};
  const std::vector<std::vector<Array>> loads = {
      {Array::text(path), Array::text("a")},
      {Array::text(path), Array::text("s"), Array::number(102), Array::number(108),
       Array::number(4), Array::number(33)},
  };
  for (const Case& c : cases) {
    tapsift::tools::TapFileSpec spec;
    spec.taps = 10;
    spec.samples = 40;
    spec.ts_chunk = c.chunk;
    spec.ts_deflate = true;
    spec.ts_coder = c.coder;
    spec.ts_type = c.type;
    tapsift::tools::write_tap_file(spec, path);
    for (const std::uint64_t band_rows : {1, 2, 7}) {
      for (const auto& args : loads) {
        SCOPED_TRACE(std::string(c.what) + ", bands of " + std::to_string(band_rows) +
                     " rows, flag " + args[1].text());
        tapsift::LoadOptions options;
        options.decoded_whole_up_to = 0;
        options.decoded_band_bytes = band_rows * 40 * (c.type == NumberType::kFloat32 ? 4 : 2);
        options.decode_directory = dir.path().string();
        auto hdf = tapsift::platform::make_hdf4_gateway();
        auto library = tapsift::platform::make_hdf4_gateway({false});
        const Record isolated = load_hdf_file_isolated(*hdf, args, options);
        const Array& ts = isolated.get("Time_Series");
        ASSERT_NE(ts.source(), nullptr);
        // Read from its file as plain rows: one unit, nothing decoded again.
        EXPECT_EQ(ts.source()->unit_rows(), ts.rows());
        EXPECT_FALSE(ts.source()->decodes_units());
        expect_same(isolated, load_hdf_file(*library, args));
      }
    }
  }
  // The first write of the child is Time_Series' first band (its answer goes through).
  tapsift::testing::FaultySystemCalls sys(tapsift::testing::FaultySystemCalls::Kind::kWrite, 1,
                                          -ENOSPC, /*once=*/true);
  tapsift::LoadOptions options;
  options.decoded_whole_up_to = 0;
  options.decode_directory = dir.path().string();
  auto hdf = tapsift::platform::make_hdf4_gateway();
  try {
    load_hdf_file_isolated(*hdf, loads[0], options, sys);
    ADD_FAILURE() << "no error";
  } catch (const tapsift::rt::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write the decoded data set Time_Series of " + path +
                                         " to a temporary file in " + dir.path().string());
    EXPECT_EQ(e.detail(), "No space left on device");
  }
}

// The load reads no sample of a time history it streams: with every read of the seam failing,
// it gives the value's class and dimensions, and only a read of its elements meets the fault.
TEST(IsolatedLoad, AStreamedTimeHistoryIsNotReadByTheLoad) {
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  tapsift::tools::TapFileSpec spec;
  spec.taps = 4;
  spec.samples = 50;
  tapsift::tools::write_tap_file(spec, path);
  tapsift::testing::FaultySystemCalls sys(tapsift::testing::FaultySystemCalls::Kind::kRead, 1,
                                          -EIO);
  auto hdf = tapsift::platform::make_hdf4_gateway();
  const Record pd = load_hdf_file_isolated(*hdf, {{Array::text(path), Array::text("a")}},
                                           tapsift::LoadOptions{}, sys);
  const Array& ts = pd.get("Time_Series");
  ASSERT_NE(ts.source(), nullptr);
  EXPECT_EQ(ts.cls(), tapsift::rt::ClassId::kInt16);
  EXPECT_EQ(ts.dims(), (tapsift::rt::Dims{4, 50}));
  EXPECT_EQ(sys.reads(), 0);
  EXPECT_EQ(tapsift::testing::error_of([&] { elements(ts); }),
            "Could not read data set Time_Series: Input/output error");
  EXPECT_EQ(tapsift::testing::error_of([&] { ts.data(); }),
            "Internal error: the elements of a value read from its file were asked for in memory.");
}

// The real gateway, with the file it reads rewritten in place as the load ends (in the child).
class RewritingGateway : public tapsift::platform::HdfGateway {
 public:
  RewritingGateway(std::string file, std::function<void(const std::string&)> change)
      : real_(tapsift::platform::make_hdf4_gateway()),
        file_(std::move(file)),
        change_(std::move(change)) {}
  tapsift::platform::HdfId start(const std::string& name) override { return real_->start(name); }
  void open_as(const std::string& file_name, const std::string& open_name) override {
    real_->open_as(file_name, open_name);
  }
  void allocate_from(tapsift::rt::ByteAllocator* allocator) override {
    real_->allocate_from(allocator);
  }
  tapsift::platform::HdfFileInfo fileinfo(tapsift::platform::HdfId id) override {
    return real_->fileinfo(id);
  }
  tapsift::platform::HdfId select(tapsift::platform::HdfId id, std::int32_t i) override {
    return real_->select(id, i);
  }
  tapsift::platform::HdfDataSetInfo getinfo(tapsift::platform::HdfId id) override {
    return real_->getinfo(id);
  }
  Array readdata(tapsift::platform::HdfId id, const tapsift::platform::HdfBlock& b) override {
    return real_->readdata(id, b);
  }
  std::optional<tapsift::platform::DirectLayout> storage(tapsift::platform::HdfId id) override {
    return real_->storage(id);
  }
  tapsift::platform::HdfAttrInfo attrinfo(tapsift::platform::HdfId id, std::int32_t i) override {
    return real_->attrinfo(id, i);
  }
  std::optional<Array> readattr(tapsift::platform::HdfId id, std::int32_t i) override {
    return real_->readattr(id, i);
  }
  void closeall() override {
    real_->closeall();
    change_(file_);
  }

 private:
  std::unique_ptr<tapsift::platform::HdfGateway> real_;
  std::string file_;
  std::function<void(const std::string&)> change_;
};

// A file that changes while the child reads it is never the record: after its reads the child
// finds it changed, by its descriptor or by its name.
TEST(IsolatedLoad, AFileChangedDuringTheLoadEndsTheRunWithAMessage) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"rewritten in place",
       [](const std::string& f) {
         std::FILE* out = std::fopen(f.c_str(), "r+");
         std::fputc('x', out);
         std::fclose(out);
       }},
      {"truncated", [](const std::string& f) { std::filesystem::resize_file(f, 100); }},
      {"replaced",
       [](const std::string& f) {
         std::filesystem::copy_file(f, f + ".new");
         std::filesystem::rename(f + ".new", f);
       }},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
  };
  for (const auto& c : cases) {
    tapsift::testing::TempDir dir;
    const std::string path = dir.file("t.hdf");
    tapsift::tools::write_tap_file(tapsift::tools::TapFileSpec{}, path);
    RewritingGateway hdf(path, c.change);
    EXPECT_EQ(load_error({Array::text(path), Array::text("a")}, &hdf),
              path + " changed while it was being read; run again.")
        << c.what;
  }
}

// A shape-only time history crosses from the child as one, in every layout; the other fields
// are the load's.
TEST(IsolatedLoad, AShapeOnlyTimeSeriesComesBackAsOne) {
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  const struct Case {
    const char* what;
    std::vector<std::int32_t> chunk;
    bool deflate;
  } cases[] = {{"contiguous", {}, false}, {"chunked", {3, 7}, false}, {"deflated", {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tapsift::tools::TapFileSpec spec;
    spec.taps = 6;
    spec.samples = 40;
    spec.ts_chunk = c.chunk;
    spec.ts_deflate = c.deflate;
    tapsift::tools::write_tap_file(spec, path);
    const std::vector<Array> args{Array::text(path), Array::text("a")};
    auto hdf = tapsift::platform::make_hdf4_gateway();
    tapsift::LoadOptions options;
    options.time_series_shape_only = true;
    const Record shape = load_hdf_file_isolated(*hdf, args, options);
    const Record full = load_hdf_file(*hdf, args);
    ASSERT_EQ(shape.field_names(), full.field_names());
    const Array& ts = shape.get("Time_Series");
    EXPECT_TRUE(tapsift::is_shape_only(ts));
    EXPECT_EQ(ts.cls(), tapsift::rt::ClassId::kInt16);
    EXPECT_EQ(ts.dims(), (tapsift::rt::Dims{6, 40}));
    Record rest = shape, rest_full = full;
    rest.set("Time_Series", Array());
    rest_full.set("Time_Series", Array());
    expect_same(rest, rest_full);
  }
}

// A file with attributes of its own, two data sets of one name with attributes of their own,
// and two time histories (the first read from the file by this process, the second deflated in
// chunks): an isolated load asked for the contents gives the record a load without them gives,
// and the contents an in-process load gives, each data set with its own value, attributes and
// storage, in file order.
TEST(IsolatedLoad, GivesTheFilesContentsBesideTheUnchangedRecord) {
  using tapsift::tools::DataSet;
  using tapsift::tools::NumberType;
  tapsift::testing::TempDir dir;
  const std::string path = dir.file("t.hdf");
  tapsift::tools::TapFileSpec spec;
  spec.taps = 3;
  spec.samples = 8;
  DataSet second_ts{"Time_Series", NumberType::kInt16, {3, 6}, {}, "", 9, {}};
  second_ts.chunk = {1, 3};
  second_ts.deflate = true;
  DataSet dup_a{"Dup", NumberType::kInt32, {2}, {5, 6}, "", {}, {}};
  dup_a.attributes = {{"Note", NumberType::kChar8, "first", {}}};
  DataSet dup_b{"Dup", NumberType::kFloat64, {1, 3}, {0.5, 1.5, 2.5}, "", {}, {}};
  dup_b.attributes = {{"Gain", NumberType::kFloat32, "", {2}}};
  spec.extras = {dup_a, dup_b, second_ts};
  spec.file_attributes = {{"Campaign", NumberType::kChar8, "wind 7", {}},
                          {"Limits", NumberType::kInt16, "", {-3, 4}}};
  tapsift::tools::write_tap_file(spec, path);
  const std::vector<std::vector<Array>> loads = {
      {Array::text(path), Array::text("a")},
      {Array::text(path), Array::text("s"), Array::number(102), Array::number(103),
       Array::number(2), Array::number(5)},
  };
  for (const auto& args : loads) {
    SCOPED_TRACE(args[1].text());
    auto hdf = tapsift::platform::make_hdf4_gateway();
    tapsift::rt::FileContents isolated, in_process;
    tapsift::LoadOptions options;
    options.contents = &isolated;
    const Record record = load_hdf_file_isolated(*hdf, args, options);
    expect_same(record, load_hdf_file_isolated(*hdf, args));
    options.contents = &in_process;
    expect_same(record, load_hdf_file(*hdf, args, options));

    ASSERT_EQ(isolated.attributes.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(isolated.attributes[k].name, in_process.attributes[k].name);
      EXPECT_TRUE(elements(isolated.attributes[k].value) ==
                  elements(in_process.attributes[k].value));
    }
    std::vector<std::string> names;
    for (const auto& set : isolated.data_sets) names.push_back(set.name);
    EXPECT_EQ(names, (std::vector<std::string>{"File_Name", "Tap_Position_List", "Ts_Multiplier",
                                               "Time_Series", "Dup", "Dup", "Time_Series"}));
    ASSERT_EQ(isolated.data_sets.size(), in_process.data_sets.size());
    for (std::size_t i = 0; i < isolated.data_sets.size(); ++i) {
      const auto& got = isolated.data_sets[i];
      const auto& want = in_process.data_sets[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(got.value.cls(), want.value.cls());
      EXPECT_EQ(got.value.dims(), want.value.dims());
      EXPECT_TRUE(elements(got.value) == elements(want.value));
      ASSERT_EQ(got.attributes.size(), want.attributes.size());
      for (std::size_t k = 0; k < got.attributes.size(); ++k) {
        EXPECT_EQ(got.attributes[k].name, want.attributes[k].name);
        EXPECT_TRUE(elements(got.attributes[k].value) == elements(want.attributes[k].value));
      }
      ASSERT_TRUE(got.storage.has_value());
      EXPECT_EQ(got.storage->chunk, want.storage->chunk);
      EXPECT_EQ(got.storage->compression, want.storage->compression);
    }
    // The first time history is read from the file by this process; each Dup has its own.
    EXPECT_NE(isolated.data_sets[3].value.source(), nullptr);
    EXPECT_EQ(isolated.data_sets[4].attributes.size(), 1u);
    EXPECT_EQ(isolated.data_sets[5].attributes[0].name, "Gain");
    EXPECT_EQ(isolated.data_sets[6].storage->compression, "deflate");
  }
}

// Every answer of the child cut short is refused as malformed, never read past its end.
TEST(IsolatedLoad, ACutAnswerWithContentsIsMalformed) {
  tapsift::platform::SharedArena arena(std::size_t{64} << 20);
  ASSERT_TRUE(arena.ok());
  Record pd;
  pd.set("A_Dup_Note", Array::text("n"));
  pd.set("Dup", Array::number(2));
  tapsift::rt::FileContents contents;
  contents.attributes = {{"Campaign", Array::text("wind")}};
  tapsift::rt::DataSetStorage storage{{1, 4}, "elements.dat", 12, "deflate", {{"level", 6}}};
  storage.linked_blocks = true;
  contents.data_sets = {{"Dup", Array::number(1), {{"Note", Array::text("n")}}, storage},
                        {"Dup", Array::number(2), {}, std::nullopt}};
  const std::string answer = tapsift::encode_shared_load(pd, &contents, arena);
  const auto from_file = [](const tapsift::DirectField&) -> Array {
    ADD_FAILURE() << "no value comes from the file";
    return Array();
  };
  tapsift::rt::FileContents back;
  tapsift::decode_shared_load(answer, arena, from_file, &back);
  ASSERT_EQ(back.data_sets.size(), 2u);
  EXPECT_EQ(back.data_sets[0].value.at(0), 1);
  EXPECT_EQ(back.data_sets[1].value.at(0), 2);
  EXPECT_EQ(back.data_sets[0].storage->chunk, storage.chunk);
  EXPECT_EQ(back.data_sets[0].storage->external_file, "elements.dat");
  EXPECT_EQ(back.data_sets[0].storage->external_offset, 12u);
  EXPECT_EQ(back.data_sets[0].storage->parameters, storage.parameters);
  EXPECT_TRUE(back.data_sets[0].storage->linked_blocks);
  EXPECT_FALSE(back.data_sets[1].storage.has_value());
  for (std::size_t n = 0; n < answer.size(); ++n) {
    EXPECT_EQ(tapsift::testing::error_of([&] {
                tapsift::decode_shared_load(answer.substr(0, n), arena, from_file, &back);
              }),
              "Internal error: the loader's result is malformed.")
        << n;
  }
}

TEST(IsolatedLoad, RaisesTheLoadersOwnMessages) {
  EXPECT_EQ(load_error({Array::text("/nonexistent/x.hdf"), Array::text("a")}),
            "Could not open >/nonexistent/x.hdf< for reading check paths and permisions.");
  EXPECT_EQ(load_error({Array::text("/nonexistent/x.hdf")}),
            "load_hdf_file number of arguments must be 2 or 6");
  // The library is given another name for the file it opens; messages name the file as given.
  tapsift::testing::TempDir dir;
  const std::string text = dir.file("not hdf \\ x.hdf");
  tapsift::testing::write_file(text, "This is not an HDF file.\n");
  EXPECT_EQ(load_error({Array::text(text), Array::text("a")}),
            "Could not open >" + text + "< for reading check paths and permisions.");
}

// Every error of the load names the file as the user gave it, also when it was raised in the
// child; where the message's fixed text gives no cause, its detail gives the system's.
TEST(IsolatedLoad, ErrorsNameTheirFileAndCause) {
  tapsift::testing::TempDir dir;
  const std::string text = dir.file("not hdf.hdf");
  tapsift::testing::write_file(text, "This is not an HDF file.\n");
  std::unique_ptr<tapsift::platform::HdfGateway> real = tapsift::platform::make_hdf4_gateway();
  const struct {
    std::string file;
    const char* flag;
    const char* detail;
  } cases[] = {
      {text, "a", "the file is damaged or truncated, or it is not an HDF4 file"},  // in the child
      {"/nonexistent/x.hdf", "a", "No such file or directory"},  // a name the child cannot open
      {"/dev/zero", "n", ""},                                    // refused before the child starts
  };
  for (const auto& c : cases) {
    try {
      load_hdf_file_isolated(*real, std::vector<Array>{Array::text(c.file), Array::text(c.flag)});
      ADD_FAILURE() << c.file << ": loaded";
    } catch (const tapsift::rt::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
      EXPECT_EQ(e.detail(), c.detail) << e.what();
    }
  }
}

// (A FIFO, which an open could block on, is among the end-to-end cases.)
TEST(IsolatedLoad, OnlyARegularFileIsOpened) {
  tapsift::testing::TempDir dir;
  const std::string link = dir.file("link.hdf");
  std::filesystem::create_symlink("/dev/zero", link);
  const struct {
    std::string file;
    const char* kind;
  } cases[] = {
      {"/dev/zero", "a character device"},
      {link, "a character device"},
      {dir.path().string(), "a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_error({Array::text(c.file), Array::text("n")}),
              "Could not read " + c.file + ": it is " + c.kind + ", not a regular file.");
  }
}

// A gateway that faults the way the HDF library does on some damaged files (a fault the
// sanitizers would catch first is shown by a kill).
class FaultingGateway : public tapsift::testing::FakeGateway {
 public:
  enum Fault { kKilled, kAbort, kExit, kEndlessLoop };
  explicit FaultingGateway(Fault fault) : fault_(fault) {}
  tapsift::platform::HdfId start(const std::string&) override {
    switch (fault_) {
      case kKilled:
        std::raise(SIGKILL);
        break;
      case kAbort:
        std::abort();
      case kExit:
        std::_Exit(1);
      case kEndlessLoop:
        for (;;) pause();
    }
    return -1;
  }

 private:
  Fault fault_;
};

TEST(IsolatedLoad, ALoadThatDiesOrHangsEndsWithAClearMessage) {
  const struct {
    FaultingGateway::Fault fault;
    const char* what;
  } cases[] = {
      {FaultingGateway::kKilled, "the HDF library failed on it (signal 9)"},
      {FaultingGateway::kAbort, "the HDF library failed on it (signal 6)"},
      {FaultingGateway::kExit, "the HDF library failed on it (exit status 1)"},
      {FaultingGateway::kEndlessLoop, "the HDF library did not finish within 1 seconds"},
  };
  setenv("TAPSIFT_LOAD_SECONDS", "1", 1);
  for (const auto& c : cases) {
    FaultingGateway g(c.fault);
    EXPECT_EQ(load_error({Array::text("/data/run 7.hdf"), Array::text("a")}, &g),
              std::string("Could not read /data/run 7.hdf: ") + c.what +
                  "; the file is damaged or not an HDF4 file.");
  }
  unsetenv("TAPSIFT_LOAD_SECONDS");
}

}  // namespace
