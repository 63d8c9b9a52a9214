// Array values, records and text operations.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "runtime/array.hpp"
#include "runtime/error.hpp"
#include "runtime/record.hpp"
#include "runtime/text.hpp"
#include "support/error_of.hpp"

namespace {

using tapsift::rt::Array;
using tapsift::rt::ClassId;
using tapsift::rt::Record;

using tapsift::testing::error_of;

// Setting "b" a second time must neither move it behind "a" nor add a third field, so the order
// stays b, a while the value becomes 3. "B" is absent because names differ by case.
TEST(Record, SetAppendsOrReplacesInPlaceAndMissingFieldsRaise) {
  Record r;
  r.set("b", Array::number(1));
  r.set("a", Array::number(2));
  r.set("b", Array::number(3));
  EXPECT_EQ(r.field_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.get("b").at(0), 3);
  EXPECT_FALSE(r.has("B"));
  EXPECT_EQ(error_of([&] { r.get("Time_Series"); }),
            "Reference to a field that does not exist: \"Time_Series\".");
}

// Equal data pointers show that a copy shares the element buffer. The text holds each of the 256
// byte values once, the zero byte included, so a conversion that stopped at zero or altered high
// bytes would show.
TEST(ArrayValue, CopiesShareElementsAndTextBytesSurvive) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  Array t = Array::text(bytes);
  Array copy = t;
  EXPECT_EQ(copy.data(), t.data());
  EXPECT_EQ(t.text(), bytes);
  EXPECT_EQ(t.dims(), (tapsift::rt::Dims{1, 256}));
}

// Elements are stored column by column, then page by page, so (i, j, k) moves from index i + 2j +
// 6k to j + 3i + 6k. For example, 110 at (1, 0, 1) goes from index 7 to index 9. Every element has
// its own value, so a misplaced one is noticed.
TEST(ArrayValue, TransposeSwapsTheFirstTwoDimensionsPageByPage) {
  // 2x3x2, element (i, j, k) = 100k + 10i + j.
  Array a = Array::allocate(ClassId::kDouble, {2, 3, 2});
  auto* p = static_cast<double*>(a.mutable_data());
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i) p[i + 2 * j + 6 * k] = 100 * k + 10 * i + j;
  Array t = a.transpose();
  ASSERT_EQ(t.dims(), (tapsift::rt::Dims{3, 2, 2}));
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i) EXPECT_EQ(t.at(j + 3 * i + 6 * k), 100 * k + 10 * i + j);
}

// Checks that the type handed out by visit_class agrees with element_size for each listed class.
// Char counts as an unsigned type of two bytes, logical as an unsigned type of one.
TEST(ArrayValue, EachClassVisitsItsElementType) {
  struct {
    ClassId cls;
    std::size_t size;
    bool is_signed;
    bool is_float;
  } cases[] = {
      {ClassId::kDouble, 8, true, true}, {ClassId::kSingle, 4, true, true},
      {ClassId::kInt8, 1, true, false},  {ClassId::kUInt8, 1, false, false},
      {ClassId::kInt16, 2, true, false}, {ClassId::kUInt16, 2, false, false},
      {ClassId::kInt32, 4, true, false}, {ClassId::kUInt32, 4, false, false},
      {ClassId::kInt64, 8, true, false}, {ClassId::kUInt64, 8, false, false},
      {ClassId::kChar, 2, false, false}, {ClassId::kLogical, 1, false, false},
  };
  for (const auto& c : cases) {
    // The visitor gets a zero of the element type and uses only its type. It returns size and
    // traits as plain values, so the result has the same tuple type for every class.
    auto [size, is_signed, is_float] = tapsift::rt::visit_class(c.cls, [](auto zero) {
      using T = decltype(zero);
      return std::tuple(sizeof(T), std::is_signed_v<T>, std::is_floating_point_v<T>);
    });
    EXPECT_EQ(size, c.size) << tapsift::rt::class_name(c.cls);
    EXPECT_EQ(is_signed, c.is_signed) << tapsift::rt::class_name(c.cls);
    EXPECT_EQ(is_float, c.is_float) << tapsift::rt::class_name(c.cls);
    EXPECT_EQ(tapsift::rt::element_size(c.cls), c.size) << tapsift::rt::class_name(c.cls);
  }
}

// No dimensions give an empty text, and a single one has no x. The last size is 2^64 - 1, which
// must print unsigned and in full.
TEST(ArrayValue, DimsTextJoinsTheSizesWithX) {
  struct {
    tapsift::rt::Dims dims;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{1}, "1"},
      {{0, 0}, "0x0"},
      {{3, 4, 2}, "3x4x2"},
      {{1, 18446744073709551615u}, "1x18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(tapsift::rt::dims_text(c.dims), c.text) << c.text;
}

TEST(Text, LowerNum2strFindstrAndJoin) {
  // The last two bytes are the UTF-8 form of a capital A with diaeresis. Neither lies between A
  // and Z, so that letter keeps its case.
  EXPECT_EQ(tapsift::rt::lower(Array::text("AbC\xc3\x84")).text(), "abc\xc3\x84");
  const std::array<double, 2> row{1, 11};
  EXPECT_EQ(tapsift::rt::num2str(Array::row(row)), "1  11");
  EXPECT_EQ(tapsift::rt::num2str(Array::number(-2)), "-2");
  EXPECT_EQ(tapsift::rt::num2str(Array::number(0.001)), "0.001");
  EXPECT_EQ(tapsift::rt::num2str(Array::number(3.14159265)), "3.1416");
  // The matches begin at offsets 2 and 10 counted from zero, hence 3 and 11.
  EXPECT_EQ(tapsift::rt::findstr(Array::text("A_Image_1_Image_1"), "Image_1"),
            (std::vector<std::size_t>{3, 11}));
  EXPECT_TRUE(tapsift::rt::findstr(Array::text("Im"), "Image_1").empty());
  // The default Array is empty and must leave neither a gap nor a row mismatch between the two
  // texts.
  EXPECT_EQ(tapsift::rt::horzcat({Array::text("/d/"), Array(), Array::text("x")}).text(), "/d/x");
  // One row against two: the join must raise instead of padding the shorter value.
  Array two_rows = Array::zeros(ClassId::kChar, {2, 2});
  EXPECT_EQ(error_of([&] {
              tapsift::rt::horzcat({Array::text("a"), two_rows});
            }),
            "Dimensions of arrays being concatenated are not consistent.");
}

// Covers a longer text that starts with the letter, an empty one and one that differs only by
// case; none of them may pass as "a".
TEST(Text, ComparisonsTakeTheWholeText) {
  struct Case {
    const char* answer;
    bool equals_a;
  } cases[] = {{"a", true}, {"", false}, {"aa", false}, {"ab", false}, {"A", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tapsift::rt::text_equals(Array::text(c.answer), "a"), c.equals_a) << c.answer;
  }
  // The number 97 equals the code unit of "a", but a value that isn't char is never equal to a
  // text.
  EXPECT_FALSE(tapsift::rt::text_equals(Array::number('a'), "a"));
}

// The pairs sit on both sides of each change of precision or unit: 99949 bytes still show one
// decimal, 99950 round to 100 kB, and 999500 carry into 1.00 MB.
TEST(FormatSize, ThreeSignificantDigitsInPowersOf1000) {
  struct {
    std::uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 B"},          {999, "999 B"},        {1000, "1.00 kB"},          {1234, "1.23 kB"},
      {9995, "10.0 kB"},   {99949, "99.9 kB"},    {99950, "100 kB"},          {999499, "999 kB"},
      {999500, "1.00 MB"}, {123456789, "123 MB"}, {4'000'000'000, "4.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tapsift::rt::format_size(c.bytes), c.shown) << c.bytes;
}

}  // namespace

namespace {

// A source that delivers nothing: read leaves the buffer as it was. That is enough here, since the
// accesses tested must fail before any element is needed.
class NoSource final : public tapsift::rt::ElementSource {
 public:
  void read(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, void*,
            bool) const override {}
  std::uint64_t unit_rows() const override { return 1; }
  std::uint64_t unit_cols() const override { return 1; }
  void check_unchanged() const override {}
};

// A value whose elements come from a source is never read as if it were in memory.
TEST(SourcedValue, ElementsAreNeverTakenFromMemory) {
  using tapsift::rt::Array;
  using tapsift::rt::ClassId;
  // Size, class and source are known without reading an element, so these queries must work on a
  // sourced value.
  const Array ts = Array::from_source(ClassId::kInt16, 3, 4, std::make_shared<NoSource>());
  EXPECT_EQ(ts.dims(), (tapsift::rt::Dims{3, 4}));
  EXPECT_EQ(ts.numel(), 12u);
  EXPECT_EQ(ts.class_name(), "int16");
  ASSERT_NE(ts.source(), nullptr);
  const std::string message =
      "Internal error: the elements of a value read from its file were asked for in memory.";
  struct Case {
    const char* what;
    std::function<void()> access;
  } cases[] = {
      {"data", [&] { (void)ts.data(); }},
      {"at", [&] { (void)ts.at(0); }},
      {"text", [&] { (void)ts.text(); }},
      {"to_double", [&] { (void)ts.to_double(); }},
      {"transpose", [&] { (void)ts.transpose(); }},
      {"mutable_data of a copy",
       [&] {
         // mutable_data is called on a copy because ts is const. The copy must refuse as well, so
         // copying is no way around the rule.
         Array copy = ts;
         (void)copy.mutable_data();
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tapsift::testing::error_of(c.access), message) << c.what;
  }
}

}  // namespace
