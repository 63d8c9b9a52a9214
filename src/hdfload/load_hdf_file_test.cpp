/*
 * Runs load_hdf_file against an in-memory FakeGateway and checks the record it returns, the error
 * texts it raises and the gateway's log of calls. A test fills the gateway with data sets, loads,
 * and compares the field names as one string, so both the set of fields and their order are
 * tested. The Loader tests pass a load flag alone, while the Subset tests mostly add tap numbers
 * and sample indices that choose a block of Time_Series. The order of the data sets in the gateway
 * matters, since it decides the order of the fields and what is known when Time_Series is reached.
 */
#include "hdfload/load_hdf_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdfload/shape_only.hpp"
#include "runtime/error.hpp"
#include "support/fake_gateway.hpp"

namespace {

using tapsift::load_hdf_file;
using tapsift::rt::Array;
using tapsift::rt::ClassId;
using tapsift::rt::Record;
using tapsift::testing::FakeGateway;

// The values are given column by column, so element (r, c) comes from index c * rows + r: with 3
// rows, element (1, 2) is value 7. The vector must not hold more than rows * cols values, because
// the copy runs to the end of the vector.
Array matrix(std::size_t rows, std::size_t cols, std::vector<double> column_order) {
  Array a = Array::allocate(ClassId::kDouble, {rows, cols});
  std::copy(column_order.begin(), column_order.end(), static_cast<double*>(a.mutable_data()));
  return a;
}

// Taps 101 102 103 (rows) x 4 samples; element (r, c) = 10 * (r + 1) + c + 1.
FakeGateway test_file(std::vector<double> taps = {101, 102, 103}) {
  FakeGateway g;
  std::vector<double> ts;
  // The outer loop runs over samples, which gives the column order that matrix expects: 11 21 31,
  // then 12 22 32, and so on.
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t r = 0; r < taps.size(); ++r) ts.push_back(10.0 * (r + 1) + c + 1);
  }
  // Tests below replace or swap entries by position (1 is the tap list, 3 the time series), so a
  // new entry belongs at the end.
  g.datasets = {
      {"File_Name", Array::text("run42"), {}, 1},
      {"Tap_Position_List", Array::row(taps), {}, 1},
      {"Ts_Multiplier", Array::number(0.001), {}, 1},
      {"Time_Series", matrix(taps.size(), 4, ts), {{"Units", Array::text("Pa")}}, 0},
  };
  return g;
}

// The gateway is taken by reference so that a test can read its log after the load.
Record load(FakeGateway& g, std::vector<Array> args) { return load_hdf_file(g, args); }

std::string names(const Record& r) {
  std::string s;
  for (const auto& n : r.field_names()) s += (s.empty() ? "" : " ") + n;
  return s;
}

// Returns the text of an rt::Error. A load that succeeds gives "(no error)", so a missing error
// shows up as a text mismatch, and an exception of another type passes through to the test
// framework.
std::string load_error(FakeGateway& g, std::vector<Array> args) {
  try {
    load(g, std::move(args));
  } catch (const tapsift::rt::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// st and et are tap numbers, si and ei sample indices counted from 1. The cases below fix what -1
// means: the smallest and largest tap number for st and et, the first and last sample for si and
// ei.
std::vector<Array> subset_args(double st, double et, double si, double ei) {
  return {Array::text("f.hdf"), Array::text("s"),  Array::number(st),
          Array::number(et),    Array::number(si), Array::number(ei)};
}

// File_Name exists even when no data set supplies it, as a 0 by 0 value, and the file is still
// closed.
TEST(Loader, FileWithoutDataSetsGivesOnlyAnEmptyFileName) {
  FakeGateway g;
  Record r = load(g, {Array::text("f.hdf"), Array::text("a")});
  EXPECT_EQ(names(r), "File_Name");
  EXPECT_EQ(r.get("File_Name").dims(), (tapsift::rt::Dims{0, 0}));
  EXPECT_EQ(g.calls(), "SD start; SD fileinfo; ML closeall");
}

// File_Name is second in the gateway but first in the record, because its field is there before
// any data set is read and a later value keeps the place. The attribute marked true fails to read;
// the load carries on and simply has no A_Image_1_Bad.
TEST(Loader, AttributesComeBeforeTheirDataSetAndFailedOnesAreLeftOut) {
  FakeGateway g;
  g.datasets = {{"Image_1",
                 Array::number(1),
                 {{"Units", Array::text("px")}, {"Bad", Array(), true}, {"Cam", Array::text("c1")}},
                 0},
                {"File_Name", Array::text("run42"), {}, 1}};
  Record r = load(g, {Array::text("f.hdf"), Array::text("a")});
  EXPECT_EQ(names(r), "File_Name A_Image_1_Units A_Image_1_Cam Image_1");
  EXPECT_EQ(r.get("File_Name").text(), "run42");
  EXPECT_EQ(g.log.back(), "ML closeall");
}

// Only n and N leave the time series out, and its attribute field goes with it. An unknown flag
// such as q loads everything.
TEST(Loader, LoadFlagsDecideOnTheTimeSeriesOnly) {
  struct Case {
    const char* flag;
    const char* fields;
  } cases[] = {
      {"a", "File_Name Tap_Position_List Ts_Multiplier A_Time_Series_Units Time_Series"},
      {"A", "File_Name Tap_Position_List Ts_Multiplier A_Time_Series_Units Time_Series"},
      {"q", "File_Name Tap_Position_List Ts_Multiplier A_Time_Series_Units Time_Series"},
      {"n", "File_Name Tap_Position_List Ts_Multiplier"},
      {"N", "File_Name Tap_Position_List Ts_Multiplier"},
  };
  for (const Case& c : cases) {
    FakeGateway g = test_file();
    Record r = load(g, {Array::text("f.hdf"), Array::text(c.flag)});
    EXPECT_EQ(names(r), c.fields) << "flag " << c.flag;
  }
}

// A listing's load: the time history's class and size and its attributes, and no sample read
// (its one read asks for no element).
TEST(Loader, AShapeOnlyTimeSeriesReadsNoSample) {
  FakeGateway g = test_file();
  tapsift::LoadOptions options;
  options.time_series_shape_only = true;
  const std::vector<Array> args{Array::text("f.hdf"), Array::text("a")};
  Record r = load_hdf_file(g, args, options);
  EXPECT_EQ(names(r), "File_Name Tap_Position_List Ts_Multiplier A_Time_Series_Units Time_Series");
  const Array& ts = r.get("Time_Series");
  EXPECT_TRUE(tapsift::is_shape_only(ts));
  EXPECT_EQ(ts.cls(), ClassId::kDouble);
  EXPECT_EQ(ts.dims(), (tapsift::rt::Dims{3, 4}));
  // The read of no element must be followed directly by the attribute query, which shows that no
  // sample read comes between them.
  EXPECT_NE(g.calls().find("SD readdata Time_Series 0,0 0,0; SD attrinfo Time_Series Units"),
            std::string::npos)
      << g.calls();
  // Both ways to the elements must refuse: a block read through the source and direct access to
  // the data. The null buffer is not touched, because the read raises first.
  EXPECT_THROW(ts.source()->read(0, 1, 0, 1, nullptr, false), tapsift::rt::Error);
  EXPECT_THROW(ts.data(), tapsift::rt::Error);
}

// The name is compared with its case, so time_series is loaded even under the flag n.
TEST(Loader, OnlyTheExactNameTimeSeriesIsSkipped) {
  FakeGateway g;
  g.datasets = {{"time_series", Array::number(5), {}, 0}};
  Record r = load(g, {Array::text("f.hdf"), Array::text("n")});
  EXPECT_EQ(names(r), "File_Name time_series");
}

// Three sources give the same field name: attribute Y_Z of X, attribute Z of X_Y, and a data set
// called A_X_Y_Z. The value goes from 10 to 20 to 30, while the field stays ahead of X, where it
// was first set.
TEST(Loader, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
  FakeGateway g;
  g.datasets = {{"X", Array::number(1), {{"Y_Z", Array::number(10)}}, 0},
                {"X_Y", Array::number(2), {{"Z", Array::number(20)}}, 0},
                {"A_X_Y_Z", Array::number(30), {}, 0}};
  Record r = load(g, {Array::text("f.hdf"), Array::text("a")});
  EXPECT_EQ(names(r), "File_Name A_X_Y_Z X X_Y");
  EXPECT_EQ(r.get("A_X_Y_Z").at(0), 30);
}

TEST(Loader, StopsWithItsMessages) {
  FakeGateway g = test_file();
  EXPECT_EQ(load_error(g, {Array::text("f.hdf")}),
            "load_hdf_file number of arguments must be 2 or 6");
  EXPECT_EQ(load_error(g, {Array::text("f.hdf"), Array::text("a"), Array::number(1)}),
            "load_hdf_file number of arguments must be 2 or 6");
  g.open_fails = true;
  EXPECT_EQ(load_error(g, {Array::text("/x/my file.hdf"), Array::text("a")}),
            "Could not open >/x/my file.hdf< for reading check paths and permisions.");
}

TEST(Loader, AFailedReadEndsTheLoadBeforeAnythingElse) {
  FakeGateway g = test_file();
  // This is only the start of the call's log entry; the error below repeats the whole entry with
  // its start and size.
  g.fails_on = "SD readdata Time_Series";
  EXPECT_EQ(load_error(g, {Array::text("f.hdf"), Array::text("a")}),
            "fake: SD readdata Time_Series 0,0 3,4 failed");
  // No attribute of it is read and nothing is closed.
  EXPECT_EQ(g.log.back(), "SD readdata Time_Series 0,0 3,4");
}

// The logged read gives the start row and column, counted from 0, then the number of rows and
// columns. Taps 102 to 103 with samples 2 to 4 give "1,1 2,3": start row 1, start column 1, two
// rows, 4 - 2 + 1 = 3 columns. A tap listed twice is found at its last place, so 102 to 102 in 101
// 102 102 reads row 2 only. Taps select by position, so 3 to 9 in 7 3 9 reads rows 1 and 2.
TEST(Subset, BlocksAndTheTapListThatGoesWithThem) {
  struct Case {
    std::vector<double> taps;
    double st, et, si, ei;
    const char* read;      // the logged read of Time_Series
    const char* tap_list;  // the record's Tap_Position_List afterwards
  } cases[] = {
      {{101, 102, 103}, -1, -1, -1, -1, "0,0 3,4", "101 102 103"},
      {{101, 102, 103}, 102, 102, -1, -1, "1,0 1,4", "102"},
      {{101, 102, 103}, -1, -1, 3, 3, "0,2 3,1", "101 102 103"},
      {{101, 102, 103}, 102, 103, 2, 4, "1,1 2,3", "102 103"},
      {{101, 102, 102}, 101, 102, -1, -1, "0,0 3,4", "101 102 102"},
      {{101, 102, 102}, 102, 102, -1, -1, "2,0 1,4", "102"},
      {{7, 3, 9}, 3, 9, 1, 2, "1,0 2,2", "3 9"},
  };
  for (const Case& c : cases) {
    FakeGateway g = test_file(c.taps);
    Record r = load(g, subset_args(c.st, c.et, c.si, c.ei));
    std::string read;
    for (const std::string& e : g.log) {
      // rfind with position 0 tests for a prefix, and 24 is the length of that prefix with its
      // closing space.
      if (e.rfind("SD readdata Time_Series ", 0) == 0) read = e.substr(24);
    }
    std::string list;
    const Array& t = r.get("Tap_Position_List");
    for (std::size_t i = 0; i < t.numel(); ++i) {
      // The cast makes 102.0 print as "102"; to_string of the double would give "102.000000".
      list += (i ? " " : "") + std::to_string(static_cast<int>(t.at(i)));
    }
    const std::string label = "st " + std::to_string(c.st) + " et " + std::to_string(c.et) +
                              " si " + std::to_string(c.si) + " ei " + std::to_string(c.ei);
    EXPECT_EQ(read, c.read) << label;
    EXPECT_EQ(list, c.tap_list) << label;
    EXPECT_EQ(t.rows(), 1u) << label;
    EXPECT_EQ(names(r), "File_Name Tap_Position_List Ts_Multiplier A_Time_Series_Units Time_Series")
        << label;
  }
}

// The two index messages differ by one space. An index above the 4 samples gives the form with one
// space before "data"; an index below the range or a reversed pair gives the form with two. The
// pair 5, 2 breaks both rules and gets the first form, so the upper limit is checked before the
// order. With taps 103 102 101, -1 picks 101 at position 3 as the first tap and 103 at position 1
// as the last, which selects nothing.
TEST(Subset, StopsWithItsMessages) {
  struct Case {
    std::vector<double> taps;
    double st, et, si, ei;
    const char* message;
  } cases[] = {
      {{101, 102, 103},
       999,
       -1,
       -1,
       -1,
       "Undefined variable sti: no entry of Tap_Position_List equals 999."},
      {{101, 102, 103},
       101,
       104,
       -1,
       -1,
       "Undefined variable eti: no entry of Tap_Position_List equals 104."},
      {{101, 102, 103}, -1, -1, 1, 5, " Load_hdf_file Invalid data index requested 1  5"},
      {{101, 102, 103}, -1, -1, 5, 2, " Load_hdf_file Invalid data index requested 5  2"},
      {{101, 102, 103}, -1, -1, -2, 3, " Load_hdf_file Invalid  data index requested -2  3"},
      {{101, 102, 103}, -1, -1, 3, 2, " Load_hdf_file Invalid  data index requested 3  2"},
      {{101, 102, 103},
       103,
       101,
       -1,
       -1,
       "Undefined variable xlist: the first tap (position 3) stands after the last tap "
       "(position 1) in Tap_Position_List, so no tap is selected."},
      {{103, 102, 101},
       -1,
       -1,
       -1,
       -1,
       "Undefined variable xlist: the first tap (position 3) stands after the last tap "
       "(position 1) in Tap_Position_List, so no tap is selected."},
      {{}, -1, -1, -1, -1, "Undefined variable sti: Tap_Position_List has no entries."},
  };
  for (const Case& c : cases) {
    FakeGateway g = test_file(c.taps);
    // The case without taps uses an explicit 1 by 0 list in place of the one test_file made.
    if (c.taps.empty()) g.datasets[1].data = Array::allocate(ClassId::kDouble, {1, 0});
    EXPECT_EQ(load_error(g, subset_args(c.st, c.et, c.si, c.ei)), c.message)
        << "st " << c.st << " et " << c.et << " si " << c.si << " ei " << c.ei;
    // A refused subset must be refused before any sample is read.
    for (const std::string& e : g.log) EXPECT_EQ(e.find("readdata Time_Series"), std::string::npos);
  }
}

TEST(Subset, NeedsTheTapListBeforeTheTimeSeriesAndItsArguments) {
  FakeGateway g = test_file();
  // With the swap the time series comes before the tap list, so the record has no
  // Tap_Position_List yet when the subset is worked out.
  std::swap(g.datasets[1], g.datasets[3]);
  EXPECT_EQ(load_error(g, subset_args(-1, -1, -1, -1)),
            "Reference to a field that does not exist: \"Tap_Position_List\".");
  // Two arguments pass the count check, so the flag s without a subset fails only when st is
  // needed.
  FakeGateway h = test_file();
  EXPECT_EQ(load_error(h, {Array::text("f.hdf"), Array::text("s")}),
            "Undefined argument st: load_hdf_file was given no subset arguments.");
}

// An empty value is printed as [] in the messages. The first one also shows that ei has already
// become 4, the last sample, when the indices are checked.
TEST(Subset, AnEmptyAnswerIsAnInvalidIndexOrNoTap) {
  FakeGateway g = test_file();
  std::vector<Array> args = subset_args(-1, -1, -1, -1);
  args[4] = Array();
  EXPECT_EQ(load_error(g, args), " Load_hdf_file Invalid  data index requested []  4");
  // The arguments are built afresh so that only st is empty this time.
  args = subset_args(-1, -1, -1, -1);
  args[2] = Array();
  EXPECT_EQ(load_error(g, args),
            "Undefined variable sti: no entry of Tap_Position_List equals [].");
}

}  // namespace
