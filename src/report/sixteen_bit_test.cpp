/*
 * Checks the count of values that a signed 16-bit integer cannot hold exactly, class by class, and
 * the wording of the message that reports it. Cases are listed as doubles and converted to the
 * class's element type before counting.
 */
#include "report/sixteen_bit.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using tapsift::rt::Array;
using tapsift::rt::ClassId;

// A 1-by-n value of class `cls` holding `values` converted to its element type.
Array values_of(ClassId cls, const std::vector<double>& values) {
  Array a = Array::allocate(cls, {1, values.size()});
  tapsift::rt::visit_class(cls, [&](auto v) {
    using T = decltype(v);
    auto* p = static_cast<T*>(a.mutable_data());
    // The cast happens before the count, so a listed value must lie within the range of T:
    // converting an out-of-range double to an integer is undefined.
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = static_cast<T>(values[i]);
  });
  return a;
}

// Cases sit on both sides of the limits: of the eight doubles only -32768 and 7 fit, leaving 6
// misfits (two fractions inside the range, -32768.5, both infinities and NaN).
TEST(SixteenBit, MisfitsOfEveryClass) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ClassId cls;
    std::vector<double> values;
    std::uint64_t misfits;
  } cases[] = {
      {ClassId::kInt8, {-128, 127}, 0},
      {ClassId::kUInt8, {0, 255}, 0},
      {ClassId::kLogical, {0, 1}, 0},
      {ClassId::kInt16, {-32768, 32767}, 0},
      {ClassId::kUInt16, {0, 32767, 32768, 65535}, 2},
      {ClassId::kInt32, {-32769, -32768, 32767, 32768}, 2},
      {ClassId::kUInt32, {0, 40000}, 1},
      {ClassId::kInt64, {-1e12, 5}, 1},
      {ClassId::kUInt64, {1e15, 5}, 1},
      {ClassId::kChar, {65, 40000}, 1},
      {ClassId::kSingle, {1.5f, -2, 32767, 32768}, 2},
      {ClassId::kDouble, {0.25, -32768, 32767.5, -32768.5, inf, -inf, nan, 7}, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tapsift::count_16_bit_misfits(values_of(c.cls, c.values)), c.misfits)
        << tapsift::rt::class_name(c.cls);
  }
}

TEST(SixteenBit, Message) {
  EXPECT_EQ(tapsift::misfit_message("double", 3, "binary"),
            "The time history is double; 3 of its values do not fit the 16-bit binary export "
            "(ASCII holds them).");
}

}  // namespace
