// The time history read straight from the file's bytes and read through the HDF library give
// the same exports: the same values stored in every way the reader tells apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/shell.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;

struct ExportRun {
  std::vector<std::string> answers;
  const char* file;
};

struct Storage {
  const char* what;
  std::vector<std::int32_t> chunk;
  bool deflate;
  bool little_endian;
  std::int32_t appended_records = 0;  // records of an unlimited dimension appended last
};

TEST(ReadPaths, EveryStorageOfTheTimeHistoryExportsTheSameBytes) {
  // Odd sizes: the pieces of a direct read and the chunks both end inside the data set.
  tapsift::tools::TapFileSpec spec;
  spec.taps = 37;
  spec.samples = 1001;
  // Written after the time history, before records appended to it, so that those lie apart.
  spec.extras = {{"Later", tapsift::tools::NumberType::kInt32, {20}, {}, "", 3, {}}};
  const Storage storages[] = {
      {"one block, big-endian (read straight from the file)", {}, false, false},
      {"one block, little-endian (read straight from the file)", {}, false, true},
      {"uncompressed chunks (read straight from the file)", {8, 100}, false, false},
      {"deflated chunks (decoded by the direct read)", {8, 100}, true, false},
      {"deflated square chunks, little-endian (decoded by the direct read)", {16, 16}, true, true},
      {"deflated chunks of whole rows (decoded by the direct read)", {4, 1001}, true, false},
      {"deflated (read by the library)", {}, true, false},
      {"records appended in a second write (linked blocks: read by the library)",
       {},
       false,
       false,
       12},
  };
  const ExportRun runs[] = {
      {{"a", "n", "a"}, "run42.asc"},
      {{"a", "n", "h"}, "run42.hex"},
      {{"a", "n", "b"}, "run42.bin"},
      {{"s", "103", "130", "17", "900", "n", "b"}, "run42.bin"},
  };
  std::vector<std::string> reference;
  for (const Storage& s : storages) {
    spec.ts_chunk = s.chunk;
    spec.ts_deflate = s.deflate;
    spec.ts_little_endian = s.little_endian;
    spec.ts_appended_records = s.appended_records;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
      E2e t(spec);
      std::string answers = t.input() + "\n";
      for (const std::string& a : runs[i].answers) answers += a + "\n";
      auto r = t.run_lines(answers);
      ASSERT_EQ(r.status, 0) << s.what << ": " << r.err;
      const std::string bytes = read_file(t.out(runs[i].file));
      if (reference.size() <= i) {
        reference.push_back(bytes);
        ASSERT_FALSE(bytes.empty());
      } else {
        EXPECT_TRUE(bytes == reference[i])
            << s.what << ", run " << i << " (" << runs[i].file << ")";
      }
    }
  }
}

// Rows longer than a piece of a text export (cut into parts as they are read), in every class
// the value tables serve and one they do not, give the same bytes read from the file as they are
// written and read by the library into memory (deflated), whole and as a subset at odd offsets;
// a 16-bit export that a class's values do not fit is refused the same way on every path.
TEST(ReadPaths, LongRowsOfEveryTableClassExportTheSameBytes) {
  using tapsift::tools::NumberType;
  const struct {
    const char* what;
    NumberType type;
  } classes[] = {{"int16", NumberType::kInt16},
                 {"uint16", NumberType::kUInt16},
                 {"int8", NumberType::kInt8},
                 {"uint8", NumberType::kUInt8},
                 {"float64", NumberType::kFloat64}};
  const Storage storages[] = {
      {"one block (read straight from the file)", {}, false, false},
      {"chunks of 2 x 70000 (read straight from the file)", {2, 70000}, false, false},
      {"deflated chunks of 2 x 70000 (decoded by the direct read)", {2, 70000}, true, false},
      {"deflated (read by the library)", {}, true, false},
  };
  const std::vector<std::string> runs[] = {
      {"a", "n", "a"},
      {"a", "n", "h"},
      {"a", "n", "b"},
      {"s", "102", "103", "69999", "270001", "n", "a"},
  };
  const char* files[] = {"run42.asc", "run42.hex", "run42.bin", "run42.asc"};
  for (const auto& c : classes) {
    tapsift::tools::TapFileSpec spec;
    spec.taps = 3;
    spec.samples = 270001;  // more than one piece of text per row
    spec.ts_type = c.type;
    std::vector<std::string> reference;  // status, message and bytes of each run
    for (const Storage& s : storages) {
      spec.ts_chunk = s.chunk;
      spec.ts_deflate = s.deflate;
      for (std::size_t i = 0; i < std::size(runs); ++i) {
        E2e t(spec);
        std::string answers = t.input() + "\n";
        for (const std::string& a : runs[i]) answers += a + "\n";
        auto r = t.run_lines(answers);
        const std::string bytes = read_file(t.out(files[i]));
        ASSERT_TRUE(r.status == 0 ? !bytes.empty() : bytes.empty() && !r.err.empty())
            << c.what << ", " << s.what << ": " << r.err;
        const std::string outcome = std::to_string(r.status) + r.err + "|" + bytes;
        if (reference.size() <= i) {
          reference.push_back(outcome);
        } else {
          EXPECT_TRUE(outcome == reference[i])
              << c.what << ", " << s.what << ", run " << i << ": " << r.err;
        }
      }
    }
  }
}

// More deflated chunks than a streamed read keeps decoded (8 MB of them): the text exports read
// them a row at a time, so chunks are given up and decoded again as the rows go on, while a
// binary export reads each band's chunks whole; every form gives the bytes of the same values
// stored as they are.
TEST(ReadPaths, MoreDeflatedChunksThanAreKeptExportTheSameBytes) {
  tapsift::tools::TapFileSpec spec;
  spec.taps = 64;
  spec.samples = 70001;  // 9 MB of samples
  spec.ts_signal = true;
  const char* files[] = {"run42.asc", "run42.hex", "run42.bin"};
  const char* forms[] = {"a", "h", "b"};
  std::vector<std::string> reference;
  for (const std::vector<std::int32_t>& chunk :
       {std::vector<std::int32_t>{}, std::vector<std::int32_t>{2, 70001},
        std::vector<std::int32_t>{16, 4096}}) {
    spec.ts_chunk = chunk;
    spec.ts_deflate = !chunk.empty();
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      E2e t(spec);
      auto r = t.run_lines(t.input() + "\na\nn\n" + forms[i] + "\n");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string bytes = read_file(t.out(files[i]));
      if (reference.size() <= i) {
        reference.push_back(bytes);
        ASSERT_FALSE(bytes.empty());
      } else {
        EXPECT_TRUE(bytes == reference[i])
            << "chunks of " << chunk[0] << " x " << chunk[1] << ", " << files[i];
      }
    }
  }
}

// A time history larger than the rows kept decoded (16 MB), deflated as one stream, in chunks
// of whole rows or in square chunks: the text exports read it row after row; the binary form and
// CSV, which need a sample of every tap at a time, decode it once into a temporary file and read
// that; a subset, a tap list with gaps or out of order, the statistics' reads and standard output
// go the same way. Every run gives the bytes of the same values stored as they are.
TEST(ReadPaths, OneDeflatedStreamAndChunksOfWholeRowsExportTheSameBytes) {
  using tapsift::testing::run_command;
  using tapsift::testing::shell_quote;
  tapsift::tools::TapFileSpec spec;
  spec.taps = 160;
  spec.samples = 70001;  // 22 MB of samples
  spec.ts_signal = true;
  const Storage storages[] = {
      {"one block (read straight from the file)", {}, false, false},
      {"one deflated stream", {}, true, false},
      {"deflated chunks of 4 whole rows", {4, 70001}, true, false},
      {"deflated chunks of one row", {1, 70001}, true, false},
      // The tap lists with gaps cross chunks in part of their rows, kept decoded between reads.
      {"deflated chunks of 16 x 4096", {16, 4096}, true, false},
  };
  struct Run {
    std::vector<std::string> answers;  // of the dialog; empty: `args` on the command line
    std::vector<std::string> args;
    const char* file;  // nullptr: standard output
  };
  const Run runs[] = {
      {{"a", "n", "a"}, {}, "run42.asc"},
      {{"a", "n", "h"}, {}, "run42.hex"},
      {{"a", "n", "b"}, {}, "run42.bin"},
      {{"s", "103", "250", "17", "69000", "n", "b"}, {}, "run42.bin"},
      {{"s", "103", "250", "17", "69000", "n", "a"}, {}, "run42.asc"},
      {{}, {"-e", "csv"}, "run42.csv"},
      {{}, {"-e", "csv", "--taps=201:260,101:150", "--samples=5:69999:3"}, "run42.csv"},
      {{}, {"-e", "csv", "-o", "-"}, nullptr},
      {{}, {"-e", "binary", "-o", "-"}, nullptr},
      {{}, {"-e", "binary", "--taps=101:150,201:260"}, "run42.bin"},
      {{}, {"-e", "binary", "--taps=240:250,103:110"}, "run42.bin"},
      {{}, {"-e", "binary", "--stats"}, "run42_stats.csv"},
  };
  std::vector<std::string> reference;
  for (const Storage& s : storages) {
    spec.ts_chunk = s.chunk;
    spec.ts_deflate = s.deflate;
    E2e t(spec);
    for (std::size_t i = 0; i < std::size(runs); ++i) {
      const Run& run = runs[i];
      tapsift::testing::RunResult r;
      if (!run.answers.empty()) {
        std::string answers = t.input() + "\n";
        for (const std::string& a : run.answers) answers += a + "\n";
        r = t.run_lines(answers);
      } else {
        // Standard output's temporary goes where TMPDIR says; the picture of --stats draws
        // through fontconfig, whose cache a leak check would count.
        std::string command =
            "env TMPDIR=" + shell_quote(t.dir()) + " LSAN_OPTIONS=suppressions=" +
            shell_quote(std::string(TAPSIFT_SOURCE_DIR) + "/tests/statistics/lsan.supp") + " " +
            shell_quote(TAPSIFT_BIN) + " -q";
        for (const std::string& a : run.args) command += " " + shell_quote(a);
        r = run_command(command + " " + shell_quote(t.input()), t.dir(), "");
      }
      ASSERT_EQ(r.status, 0) << s.what << ", run " << i << ": " << r.err;
      const std::string bytes = run.file != nullptr ? read_file(t.out(run.file)) : r.out;
      if (reference.size() <= i) {
        reference.push_back(bytes);
        ASSERT_FALSE(bytes.empty());
      } else {
        EXPECT_TRUE(bytes == reference[i]) << s.what << ", run " << i;
      }
    }
    for (const std::string& name : t.outputs()) {
      EXPECT_EQ(name.find(".tapsift-"), std::string::npos) << s.what << ": a temporary stays";
    }
  }
}

}  // namespace

namespace storage_accepted {

using tapsift::testing::run_tapsift;
using tapsift::testing::TempDir;
using tapsift::tools::DataSet;
using tapsift::tools::DfsdDataSet;
using tapsift::tools::NumberType;

// The detailed listing's lines of a data set `name` of class double or int32 of one row or
// more (each row one line, "%f " or "%d " per element), after its empty line.
std::string listed(const std::string& name, const char* type, std::int32_t rows,
                   const std::vector<double>& row_major) {
  const std::int32_t cols = static_cast<std::int32_t>(row_major.size()) / rows;
  char line[160];
  std::snprintf(line, sizeof line, "\n> %-27s  [%6d %6d       ] Type: %10s \n", name.c_str(), rows,
                cols, type);
  std::string text = line;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) {
      const double v = row_major[static_cast<std::size_t>(r * cols + c)];
      std::snprintf(line, sizeof line, std::string(type) == "double" ? "%f " : "%.0f ", v);
      text += line;
    }
    text += "\n";
  }
  return text;
}

// The detailed listing of a file with no File_Name: its empty test name (a 0-by-0 double,
// listed with its empty dump), then the data sets.
const char kNoFileName[] =
    "\n> File_Name                    [     0      0       ] Type:     double \n\n";

// A data set whose storage is not one block of exactly its elements, yet which the library
// reads whole, is listed with the values written: the dimension scales of the older
// single-data-set interface (one block of flag bytes and every scale), records of an unlimited
// dimension, an external data set, and chunks never written (their fill values).
TEST(StorageAccepted, DataSetsTheLibraryReadsWholeAreListedWithTheirValues) {
  TempDir dir;
  const std::string input = dir.file("old.hdf");
  DfsdDataSet old;
  old.type = NumberType::kFloat64;
  old.dims = {3, 4};
  for (int i = 0; i < 12; ++i) old.values.push_back(0.25 * i - 1);
  old.scales = {{1.5, 2.5, 3.5}, {10, 20, 30, 40}};
  tapsift::tools::write_dfsd_file({old}, input);
  auto r = run_tapsift(TAPSIFT_BIN, dir.path().string(), input + "\nn\nc\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file(".hed")), kNoFileName +
                                             listed("fakeDim0", "double", 1, old.scales[0]) +
                                             listed("fakeDim1", "double", 1, old.scales[1]) +
                                             listed("Data-Set-2", "double", 3, old.values));
  r = run_tapsift(TAPSIFT_BIN, dir.path().string(), input + "\nn\ns\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file(".hed")),
            "> File_Name                    [     0      0       ] Type:     double \n"
            "> fakeDim0                     [     1      3       ] Type:     double \n"
            "> fakeDim1                     [     1      4       ] Type:     double \n"
            "> Data-Set-2                   [     3      4       ] Type:     double \n");

  // A dimension without a scale: its variable reads, as the library gives it, the block's
  // flag bytes and the other dimension's scale; an int16 value gets no content dump, so the
  // listing shows its shape only.
  DfsdDataSet half = old;
  half.type = NumberType::kInt16;
  half.scales = {{7, 8, 9}, {}};
  tapsift::tools::write_dfsd_file({half}, input);
  r = run_tapsift(TAPSIFT_BIN, dir.path().string(), input + "\nn\ns\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file(".hed")),
            "> File_Name                    [     0      0       ] Type:     double \n"
            "> fakeDim0                     [     1      3       ] Type:      int16 \n"
            "> fakeDim1                     [     1      4       ] Type:      int16 \n"
            "> Data-Set-2                   [     3      4       ] Type:      int16 \n");

  const double kFillInt32 = -2147483647;
  struct Case {
    const char* what;
    DataSet data_set;
    std::vector<double> listed_values;
  };
  std::vector<Case> cases;
  DataSet base;
  base.type = NumberType::kInt32;
  base.dims = {4, 3};
  base.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  {
    Case c{"chunks of one row, two never written", base, {}};
    c.data_set.name = "partly";
    c.data_set.chunk = {1, 3};
    c.data_set.rows_written = 2;
    c.listed_values = {1,          2,          3,          4,          5,          6,
                       kFillInt32, kFillInt32, kFillInt32, kFillInt32, kFillInt32, kFillInt32};
    cases.push_back(c);
  }
  {
    Case c = cases.back();
    c.what = "deflated chunks of one row, two never written";
    c.data_set.name = "packed";
    c.data_set.deflate = true;
    cases.push_back(c);
  }
  {
    Case c{"records of an unlimited dimension", base, base.values};
    c.data_set.name = "records";
    c.data_set.unlimited = true;
    cases.push_back(c);
  }
  {
    Case c{"an external data set", base, base.values};
    c.data_set.name = "outside";
    c.data_set.external_file = dir.file("outside.dat");
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    tapsift::tools::TapFileSpec spec;
    spec.file_name = std::nullopt;
    spec.write_tap_list = false;
    spec.multiplier = std::nullopt;
    spec.write_time_series = false;
    spec.extras = {c.data_set};
    tapsift::tools::write_tap_file(spec, input);
    r = run_tapsift(TAPSIFT_BIN, dir.path().string(), input + "\nn\nc\n");
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(read_file(dir.file(".hed")),
              kNoFileName + listed(c.data_set.name, "int32", 4, c.listed_values))
        << c.what;
  }
}

}  // namespace storage_accepted
