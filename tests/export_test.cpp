// Time-history exports end to end: exact bytes of the three forms, counts, failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/e2e.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;
using tapsift::testing::small_spec;

TEST(Export, SmallTimeHistoryInAllThreeForms) {
  auto spec = small_spec();
  // With a multiplier of 1 the ASCII form shows the stored numbers 1 to 6 unchanged.
  spec.multiplier = 1;
  // The text forms write one line per tap. Hex adds 32768 to each value, so 1 becomes 32769, which
  // is 8001. Binary goes through the taps of one sample first, giving 1 4 2 5 3 6, each as two
  // bytes with the low byte first.
  struct Case {
    const char* form;
    const char* file;
    const char* content;  // hex digits for the binary form
  } cases[] = {
      {"a", "run42.asc", "  1.000   2.000   3.000 \n  4.000   5.000   6.000 \n"},
      {"h", "run42.hex", "800180028003\n800480058006\n"},
      {"b", "run42.bin", "010004000200050003000600"},
  };
  for (const Case& c : cases) {
    E2e t(spec);
    auto r = t.run({"a", "s", c.form});
    // ASSERT leaves the whole test, so later forms are not tried once a run fails, while the
    // EXPECT checks below let the loop go on.
    ASSERT_EQ(r.status, 0) << c.form << ": " << r.err;
    const std::string bytes = read_file(t.out(c.file));
    EXPECT_EQ(std::string(c.form) == "b" ? tapsift::testing::to_hex(bytes) : bytes, c.content)
        << c.form;
    EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", c.file})) << c.form;
  }
}

TEST(Export, ConsoleLinesOfEachForm) {
  // An @ stands for the output path without its extension, which is known only once the E2e
  // directory exists. Answer x prints the writing line but names no file; n prints nothing.
  struct Case {
    const char* form;
    std::string lines;  // after the export answer (and the hex notice)
  } cases[] = {
      {"a",
       "Writing Data to output file:\n \nNote:\n"
       "Writing TS data as ASCII may consume large amounts of disk space and time\n"
       "asciifile = @.asc\n"},
      {"b", "Writing Data to output file:\nbinfile = @.bin\n"},
      {"x", "Writing Data to output file:\n"},
      {"n", ""},
  };
  for (const Case& c : cases) {
    E2e t(small_spec());
    auto r = t.run({"a", "n", c.form});
    ASSERT_EQ(r.status, 0) << c.form << ": " << r.err;
    std::string expected = c.lines;
    if (auto at = expected.find('@'); at != std::string::npos) {
      expected.replace(at, 1, t.dir() + "//run42");
    }
    const std::string head = tapsift::testing::load_menu(t.input()) +
                             tapsift::testing::listing_menu() + tapsift::testing::export_menu();
    EXPECT_EQ(r.out, head + expected) << c.form;
    // Forms a and b leave the info file and the export, x and n the info file alone.
    EXPECT_EQ(t.outputs().size(),
              std::string(c.form) == "a" || std::string(c.form) == "b" ? 2u : 1u)
        << c.form;
  }
}

TEST(Export, ExampleRowsOfTheTextForms) {
  auto spec = small_spec();
  spec.taps = 1;
  // These are scaled by the default multiplier 0.001, so -1250 shows as -1.250. Each number is
  // padded to seven characters and followed by a blank.
  spec.ts_values = {0, 500, -1250};
  E2e a(spec);
  ASSERT_EQ(a.run({"a", "s", "a"}).status, 0);
  EXPECT_EQ(read_file(a.out("run42.asc")), "  0.000   0.500  -1.250 \n");
  // The offset of 32768 turns 0 into 8000, -1 into 7fff and 32767 into ffff. The four-digit groups
  // stand without separators.
  spec.ts_values = {0, -1, 32767};
  E2e h(spec);
  ASSERT_EQ(h.run({"a", "s", "h"}).status, 0);
  EXPECT_EQ(read_file(h.out("run42.hex")), "80007fffffff\n");
}

TEST(Export, EmptyTimeHistoryGivesEmptyTextFiles) {
  auto spec = small_spec();
  // A time history without rows is a valid input: the run must succeed, and the text forms then
  // have no lines to write, not even an empty one.
  spec.ts_rows = 0;
  spec.ts_values = {};
  for (const char* form : {"a", "h"}) {
    E2e t(spec);
    auto r = t.run({"a", "s", form});
    ASSERT_EQ(r.status, 0) << form << ": " << r.err;
    EXPECT_EQ(read_file(t.out(std::string("run42.") + (form[0] == 'a' ? "asc" : "hex"))), "");
  }
}

TEST(Export, BinaryCountIsTheNumberOfValues) {
  for (int taps : {5, 3}) {
    auto spec = small_spec();
    spec.taps = taps;
    // The two shapes are 5 x 3 and 3 x 5. Both hold 15 values of two bytes, so the size must be 30
    // whichever side is longer.
    spec.samples = 8 - taps;
    spec.ts_values = {};
    E2e t(spec);
    auto r = t.run({"a", "s", "b"});
    EXPECT_EQ(r.status, 0) << taps << " taps: " << r.err;
    EXPECT_EQ(read_file(t.out("run42.bin")).size(), 2u * 15) << taps << " taps";
  }
}

TEST(Export, BinaryOfAThreeDimensionalTimeHistoryHoldsEveryValueInElementOrder) {
  auto spec = small_spec();
  // Leaves out the usual time history so that the three-dimensional one added below is the only
  // data set of that name.
  spec.write_time_series = false;
  tapsift::tools::DataSet ts;
  ts.name = "Time_Series";
  ts.type = tapsift::tools::NumberType::kInt16;
  ts.dims = {2, 3, 2};
  // The value at (x, y, z) is 1 + 6x + 2y + z, so a step in x adds 6 and a step in z adds 1. The
  // export must reorder these, since there x changes fastest and z slowest.
  ts.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // row-major (x, y, z)
  spec.extras.push_back(ts);
  E2e t(spec);
  auto r = t.run({"a", "s", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Element order: first index fastest: (0,0,0)=1 (1,0,0)=7 (0,1,0)=3 (1,1,0)=9 ...
  EXPECT_EQ(tapsift::testing::to_hex(read_file(t.out("run42.bin"))),
            "0100070003000900050"
            "00b000200080004000a0006000c00");
  // The info file's time-history line names taps and samples: the first two dimensions.
  const std::string info = read_file(t.out("run42.hed"));
  // Comparing from the T to the end of the text also shows that nothing follows this line.
  EXPECT_EQ(info.substr(info.find("T Time_Series")),
            "T Time_Series                          [     2      3       ] Type:      int16 \n");
}

TEST(Export, AnExportFileThatCannotBeOpenedEndsWithItsFormsMessage) {
  struct Case {
    const char* form;
    const char* file;
    const char* what;
    const char* display;
  } cases[] = {
      {"a", "run42.asc", "ASCII", "asciifile"},
      {"h", "run42.hex", "HEX", "hexfile"},
      {"b", "run42.bin", "binary", "binfile"},
  };
  for (const Case& c : cases) {
    E2e t(small_spec());
    // A directory takes the place of the export file, so opening it for writing fails while the
    // info file beside it can still be written.
    std::filesystem::create_directory(t.out(c.file));
    auto r = t.run({"a", "s", c.form});
    const std::string name = t.dir() + "//" + c.file;
    EXPECT_EQ(r.status, 1) << c.form;
    EXPECT_EQ(r.err, std::string("Could not open ") + c.what + " output file " + name + "\n")
        << c.form;
    // The name is shown before the open fails, and the info file is already whole.
    EXPECT_TRUE(r.out.ends_with(std::string(c.display) + " = " + name + "\n")) << c.form << r.out;
    EXPECT_NE(read_file(t.out("run42.hed")), "") << c.form;
    // The failed export must leave alone what already stood under its name.
    EXPECT_TRUE(std::filesystem::is_directory(t.out(c.file))) << c.form;
  }
}

TEST(Export, ASubsetBlockIsExportedExactly) {
  auto spec = small_spec();
  spec.taps = 4;  // taps 101 .. 104
  spec.samples = 5;
  spec.multiplier = 1;
  // Each tap has five values, so tap 102 holds 6 to 10, and its samples 2 and 3 are 7 and 8.
  spec.ts_values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  E2e t(spec);
  auto r = t.run({"s", "102", "102", "2", "3", "s", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t.out("run42.asc")), "  7.000   8.000 \n");
}

// A file with two time histories: each is cut with the tap list as stored, so the one kept (the
// last) holds the rows of the taps chosen, under their numbers.
TEST(Export, EveryTimeSeriesOfASubsetIsCutWithTheStoredTapList) {
  auto spec = small_spec();
  spec.taps = 4;  // taps 101 .. 104
  spec.samples = 5;
  spec.multiplier = 1;
  spec.ts_values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  tapsift::tools::DataSet second;
  second.name = "Time_Series";
  second.dims = {4, 5};
  // The second history is the first one plus 100, which shows in the export which of the two was
  // kept. Tap 103 is row 2 counted from 0, so its sample 2 is 101 + 2 * 5 + 1 = 112. Were the tap
  // list already shortened by the first cut, 103 would stand first in it and the export would
  // start at 102.
  for (int i = 0; i < 20; ++i) second.values.push_back(101 + i);
  spec.extras.push_back(second);
  E2e t(spec);
  auto r = t.run({"s", "103", "104", "2", "3", "c", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t.out("run42.asc")), "112.000 113.000 \n117.000 118.000 \n");
  const std::string info = read_file(t.out("run42.hed"));
  EXPECT_NE(info.find("Tap_Position_List            [     1      2       ] Type:      int32 \n"
                      "103 104 \n"),
            std::string::npos)
      << info;
}

TEST(Export, BinaryIsLittleEndianTwosComplementEndToEnd) {
  auto spec = small_spec();
  // Sample by sample the order is -1 -2, -32768 256, 32767 -257. With the low byte first, -2 is fe
  // ff, -32768 is 00 80 and -257 is ff fe.
  spec.ts_values = {-1, -32768, 32767, -2, 256, -257};  // rows -1 -32768 32767 / -2 256 -257
  E2e t(spec);
  auto r = t.run({"a", "s", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tapsift::testing::to_hex(read_file(t.out("run42.bin"))), "fffffeff00800001ff7ffffe");
}

TEST(Export, MultiplierMustBeOneNumber) {
  auto spec = small_spec();
  spec.multiplier = std::nullopt;
  E2e none(spec);
  auto r = none.run({"a", "s", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Reference to a field that does not exist: \"Ts_Multiplier\".\n");
  EXPECT_EQ(read_file(none.out("run42.asc")), "");

  // The spec still has no multiplier of its own, so this two-element data set is the only
  // Ts_Multiplier in the second file. Its single dimension of 2 is reported as size 1x2.
  tapsift::tools::DataSet m;
  m.name = "Ts_Multiplier";
  m.type = tapsift::tools::NumberType::kFloat64;
  m.dims = {2};
  m.values = {0.001, 0.002};
  spec.extras.push_back(m);
  E2e two(spec);
  r = two.run({"a", "s", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Ts_Multiplier must be a single number; it is a double value of size 1x2.\n");
}

// A large random time history against a straightforward formatting of the same values.
TEST(Export, LargeRandomTimeHistoryEqualsPlainFormatting) {
  tapsift::tools::TapFileSpec spec;
  spec.taps = 37;
  spec.samples = 5003;
  spec.multiplier = 0.001;
  // The expected text is built from these values, so an equal spec must give the same values again
  // when E2e writes the file below.
  auto sets = tapsift::tools::tap_file_data_sets(spec);
  const tapsift::tools::DataSet* ts = nullptr;
  for (const auto& d : sets) {
    // The pointer refers into `sets`, which must stay unchanged while it is used.
    if (d.name == "Time_Series") ts = &d;
  }
  ASSERT_NE(ts, nullptr);
  std::string asc, hex, bin;
  char buf[32];
  for (int r = 0; r < spec.taps; ++r) {
    for (int c = 0; c < spec.samples; ++c) {
      double v =
          tapsift::tools::element_value(*ts, static_cast<std::uint64_t>(r) * spec.samples + c);
      // The factor repeats spec.multiplier, so the two have to be changed together.
      std::snprintf(buf, sizeof buf, "%7.3f ", v * 0.001);
      asc += buf;
      // An int16 value plus 32768 lies between 0 and 65535, so the conversion to unsigned is exact
      // and four digits are enough.
      std::snprintf(buf, sizeof buf, "%4.4x", static_cast<unsigned>(v + 32768));
      hex += buf;
    }
    asc += "\n";
    hex += "\n";
  }
  // The loops are swapped compared with the text forms: the sample is outside and the tap inside,
  // so the first 37 values written are sample 0 of each tap.
  for (int c = 0; c < spec.samples; ++c) {
    for (int r = 0; r < spec.taps; ++r) {
      auto v = static_cast<std::int16_t>(
          tapsift::tools::element_value(*ts, static_cast<std::uint64_t>(r) * spec.samples + c));
      // Splitting by mask and shift puts the low byte first whatever the byte order of the machine
      // running the test.
      bin.push_back(static_cast<char>(v & 0xFF));
      bin.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  E2e t(spec);
  ASSERT_EQ(t.run({"a", "n", "a"}).status, 0);
  // On a mismatch this reports just false; EXPECT_EQ would print from two strings of about 1.5
  // million characters.
  EXPECT_TRUE(read_file(t.out("run42.asc")) == asc);
  E2e h(spec);
  ASSERT_EQ(h.run({"a", "n", "h"}).status, 0);
  EXPECT_TRUE(read_file(h.out("run42.hex")) == hex);
  E2e b(spec);
  ASSERT_EQ(b.run({"a", "n", "b"}).status, 0);
  EXPECT_TRUE(read_file(b.out("run42.bin")) == bin);
}

}  // namespace

namespace {

// The 16-bit exports of a time history of another class: values that all fit export as an int16
// time history of the same values does; one that does not fit refuses the export, with no file.
TEST(Export, SixteenBitExportsOfOtherClasses) {
  using tapsift::tools::NumberType;
  struct Case {
    NumberType type;
    std::vector<double> values;  // 2 taps x 3 samples, row-major
    const char* class_name;
    // Counts the values that are not whole or lie outside -32768 to 32767. For uint16 these are
    // 32768 and 65535; in the first double case they are 0.25, 1e6 and -5.5. A count of 0 means
    // the export must succeed.
    int misfits;
  } cases[] = {
      {NumberType::kUInt8, {0, 1, 2, 253, 254, 255}, "uint8", 0},
      {NumberType::kUInt16, {0, 1, 32767, 32768, 65535, 7}, "uint16", 2},
      {NumberType::kInt32, {-32768, 32767, -32769, 5, 6, 1 << 20}, "int32", 2},
      {NumberType::kUInt32, {1, 2, 3, 4, 5, 6}, "uint32", 0},
      {NumberType::kFloat32, {1.5, -2, 3, 4, 5, 6}, "single", 1},
      {NumberType::kFloat64, {0.25, 1e6, -3, 4, -5.5, 6}, "double", 3},
      {NumberType::kFloat64, {-32768, 32767, 0, 1, 2, 3}, "double", 0},
  };
  // Compressed storage must change neither the exported bytes nor the number of misfits reported.
  for (const bool deflate : {false, true}) {
    for (const Case& c : cases) {
      for (const char* form : {"b", "h"}) {
        const bool binary = form[0] == 'b';
        const std::string what = std::string(c.class_name) + (deflate ? ", deflated" : "") + ", " +
                                 (binary ? "binary" : "hex");
        auto spec = small_spec();
        spec.ts_type = c.type;
        spec.ts_values = c.values;
        spec.ts_deflate = deflate;
        E2e t(spec);
        auto r = t.run({"a", "s", form});
        const std::string file = binary ? "run42.bin" : "run42.hex";
        if (c.misfits == 0) {
          ASSERT_EQ(r.status, 0) << what << ": " << r.err;
          // The reference file stores the same numbers in the default int16 type, so equal exports
          // show that the stored type does not matter once the values fit.
          auto same = small_spec();
          same.ts_values = c.values;
          E2e reference(same);
          ASSERT_EQ(reference.run({"a", "s", form}).status, 0) << what;
          EXPECT_EQ(read_file(t.out(file)), read_file(reference.out(file))) << what;
          continue;
        }
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, "The time history is " + std::string(c.class_name) + "; " +
                             std::to_string(c.misfits) + " of its values do not fit the 16-bit " +
                             (binary ? "binary" : "hex") + " export (ASCII holds them).\n")
            << what;
        EXPECT_NE(r.out.find(binary ? "binfile = " : "hexfile = "), std::string::npos) << what;
        // The output name is already on the console, but a refusal must leave no export file, not
        // even a partly written one.
        EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed"})) << what;
      }
    }
  }
}

}  // namespace
