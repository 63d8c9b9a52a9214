/*
 * Checks the decimal texts against written-out results, then the tables against the value-by-value
 * path that fills them, and last how a record's "A_" fields are shared out among its data sets.
 * The table test therefore relies on the CsvValue cases for the texts themselves being right.
 */
#include "report/csv_texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "report/data_sets.hpp"

namespace tapsift {
namespace {

TEST(CsvValue, ExactProductsOfTheShortestForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double multiplier;
    double sample;
    const char* text;
  } doubles[] = {
      {0.001, 1234, "1.234"},  // the double product is 1.2340000000000002
      {0.1, 3, "0.3"},         // 0.30000000000000004
      {0.001, -32768, "-32.768"},
      {1, 0.1, "0.1"},
      {1e-3, 1e-5, "1e-8"},  // the leading digit's power below -7
      {1, 1e-7, "0.0000001"},
      {1, 1.5e-8, "1.5e-8"},
      {1, 1e20, "100000000000000000000"},
      {1, 1e21, "1e21"},
      {2.5, 4, "10"},
      {-0.5, 3, "-1.5"},
      {-0.5, -3, "1.5"},
      {0.001, 0, "0"},
      {1e300, 1e300, "1e600"},  // beyond the double range: the exact decimal all the same
      {1, std::nan(""), "nan"},
      {std::nan(""), 1, "nan"},
      {1, kInf, "inf"},
      {-1, kInf, "-inf"},
      {kInf, 0, "nan"},
  };
  // All these rows go through append, whole-number samples too, so they are parsed from a double's
  // text; the float and integer entry points are tried separately below.
  for (const auto& c : doubles) {
    std::string out;
    CsvValue(c.multiplier).append(c.sample, out);
    EXPECT_EQ(out, c.text) << c.sample << " x " << c.multiplier;
  }
  std::string out;
  CsvValue(1).append_float(0.1f, out);
  EXPECT_EQ(out, "0.1");  // the float32's shortest form, not the double's 0.10000000149011612
  out.clear();
  // This sample has no positive counterpart in int64, so it tests the unsigned magnitude in
  // append_integer.
  CsvValue(0.001).append_integer(std::numeric_limits<std::int64_t>::min(), out);
  EXPECT_EQ(out, "-9223372036854775.808");
  out.clear();
  // The product of the mantissas, (2^64 - 1) x 25, needs more than 64 bits: digits_of splits its
  // 21 digits into 46 and a 19-digit remainder, and two digits end up after the point.
  CsvValue(0.25).append_unsigned(std::numeric_limits<std::uint64_t>::max(), out);
  EXPECT_EQ(out, "4611686018427387903.75");
}

// Each case's longest text needs slots of another width (8, 16, 32 bytes); a row put at once
// must give each value's text, however long its neighbours' are.
TEST(CsvTable, TextsOfEveryValueMatchTheEngine) {
  struct Case {
    rt::ClassId cls;
    double multiplier;
    std::vector<long> values;
  };
  // The longest text of the first case, ",-32.768", just fills 8 bytes. One third is taken as
  // 0.3333333333333333, so 65535 gives 21 digits, which with the point and the ',' make 23 bytes
  // and need the 32-byte slots. Short and long texts alternate, so a copy that moved on by the
  // slot width would show.
  const Case cases[] = {
      {rt::ClassId::kInt16, 0.001, {-32768, -1, 0, 1, 1234, 32767, -5, 20000}},
      {rt::ClassId::kInt16, 0.0001234, {-32768, 7, 0, -32767, 1, 32767}},
      {rt::ClassId::kUInt16, 1.0 / 3.0, {0, 65535, 1, 3, 40000, 2}},
      {rt::ClassId::kInt8, 0.5, {-128, 127, 0, -1, 3}},
      {rt::ClassId::kUInt8, 1e-9, {0, 255, 1, 100}},
  };
  for (const Case& c : cases) {
    const CsvValue value(c.multiplier);
    const auto table = CsvTable::make(c.cls, value);
    ASSERT_TRUE(table.has_value()) << c.multiplier;
    std::string expected;
    for (const long v : c.values) {
      expected += ',';
      value.append_integer(v, expected);
    }
    // The extra slot is room for the last copy, which writes a full slot however short its text.
    std::vector<char> buffer(c.values.size() * table->longest() + CsvTable::kSlot);
    const auto put_all = [&](auto tag) {
      using T = decltype(tag);
      // put reads elements of the class's own width, so the values are converted to T first.
      const std::vector<T> row(c.values.begin(), c.values.end());
      return table->put(row.data(), row.size(), buffer.data());
    };
    char* end = c.cls == rt::ClassId::kInt16    ? put_all(std::int16_t{})
                : c.cls == rt::ClassId::kUInt16 ? put_all(std::uint16_t{})
                : c.cls == rt::ClassId::kInt8   ? put_all(std::int8_t{})
                                                : put_all(std::uint8_t{});
    EXPECT_EQ(std::string(buffer.data(), end), expected) << c.multiplier;
  }
  EXPECT_FALSE(CsvTable::make(rt::ClassId::kInt32, CsvValue(0.001)).has_value());
}

// The data sets of a record with their attributes, File_Name's after it, an "A_" data set alone.
TEST(RecordDataSets, AttributesFindTheirDataSets) {
  rt::Record pd;
  // File_Name is listed before its attribute arrives. The attribute waits until Tap_Position_List
  // comes, which does not claim it, and is then handed back to File_Name.
  pd.set("File_Name", rt::Array::text("run42"));
  pd.set("A_File_Name_Description", rt::Array::text("d"));
  pd.set("A_Tap_Position_List_Units", rt::Array::text("u"));
  pd.set("Tap_Position_List", rt::Array::number(1));
  pd.set("A_lone", rt::Array::number(2));
  pd.set("Time_Series", rt::Array::number(3));
  const auto sets = record_data_sets(pd);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].name, "File_Name");
  ASSERT_EQ(sets[0].attributes.size(), 1u);
  EXPECT_EQ(sets[0].attributes[0].first, "Description");
  EXPECT_EQ(sets[1].name, "Tap_Position_List");
  ASSERT_EQ(sets[1].attributes.size(), 1u);
  EXPECT_EQ(sets[1].attributes[0].first, "Units");
  // No data set owns A_lone, so it becomes one itself when Time_Series comes, and stands before
  // it.
  EXPECT_EQ(sets[2].name, "A_lone");
  EXPECT_EQ(sets[3].name, "Time_Series");
}

}  // namespace
}  // namespace tapsift
