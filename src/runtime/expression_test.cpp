/*
 * Checks evaluate_expression through its return value alone: tables of texts that must give a
 * number, NaN or nullopt, then inputs nested far past the depth limit. Each table is walked in a
 * loop whose checks print the answer, so a failure names its row.
 */
#include "runtime/expression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tapsift::rt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EvaluateExpression, ReadsNumbersAndArithmetic) {
  // The last row is 1e-325: from_chars reports it out of range, and overflows() finds magnitude -3
  // plus exponent -322, not above 0, so it reads as 0. For 1000e306 the sum is 3 + 306, hence Inf.
  static const struct {
    const char* answer;
    double value;
  } cases[] = {
      {"1", 1},           {"-1", -1},        {"+7", 7},          {"1.5", 1.5},
      {".5", 0.5},        {"5.", 5},         {"1e3", 1000},      {"1.5E-2", 0.015},
      {"2E+2", 200},      {"0101", 101},     {"  6416  ", 6416}, {"\t42", 42},
      {"1+2*3", 7},       {"(1+2)*3", 9},    {"10-4-3", 3},      {"12/4/3", 1},
      {"2^3", 8},         {"2^3^2", 512},    {"-2^2", -4},       {"2^-1", 0.5},
      {"-(3)", -3},       {"--3", 3},        {"2*-3", -6},       {" ( 100 + 1 ) * 2 ", 202},
      {"((((5))))", 5},   {"Inf", kInf},     {"inf", kInf},      {"-Inf", -kInf},
      {"1/0", kInf},      {"1e400", kInf},   {"-1e400", -kInf},  {"1e-400", 0},
      {"1000e306", kInf}, {"0.001e-322", 0},
  };
  for (const auto& c : cases) {
    std::optional<double> v = evaluate_expression(c.answer);
    // Ends the test here on nullopt, since the next line dereferences v.
    ASSERT_TRUE(v.has_value()) << "answer: \"" << c.answer << "\"";
    EXPECT_DOUBLE_EQ(*v, c.value) << "answer: \"" << c.answer << "\"";
  }
}

// NaN equals nothing, itself included, so these forms need isnan instead of a row in the value
// table.
TEST(EvaluateExpression, NaNForms) {
  for (const char* answer : {"NaN", "nan", "-NaN", "NaN+1"}) {
    std::optional<double> v = evaluate_expression(answer);
    ASSERT_TRUE(v.has_value()) << answer;
    EXPECT_TRUE(std::isnan(*v)) << answer;
  }
}

TEST(EvaluateExpression, RefusesAnythingElse) {
  static const char* const refused[] = {
      "",      "   ",  "x",     "a",   "pi",      "INF",  "Infinity", "nan1", "system('rm -rf /')",
      "!rm x", "exit", "1;2",   "1,2", "[1 2]",   "[5]",  "1 2",      "2**3", "2^",
      "1+",    "*3",   "(1",    "1)",  "()",      "2(3)", "1e",       "1e+",  "1.2.3",
      ".",     "0x10", "1_000", "1'",  "sqrt(4)", "1\n2",
  };
  for (const char* answer : refused) {
    EXPECT_FALSE(evaluate_expression(answer).has_value()) << "answer: \"" << answer << "\"";
  }
}

TEST(EvaluateExpression, RefusesDeepNestingWithoutCrashing) {
  // Each parenthesis costs two levels, one in sum() and one in signed_term(), so the 50 pairs
  // below reach 102 of the 200 allowed.
  std::string deep(100000, '(');
  deep += "1";
  deep += std::string(100000, ')');
  EXPECT_FALSE(evaluate_expression(deep).has_value());
  EXPECT_FALSE(evaluate_expression(std::string(100000, '-') + "1").has_value());
  // Since '^' is right-associative, every further exponent is read inside the previous one and
  // nests without parentheses.
  std::string tower = "2";
  for (int i = 0; i < 100000; ++i) tower += "^1";
  EXPECT_FALSE(evaluate_expression(tower).has_value());
  // Moderate nesting is still read.
  EXPECT_EQ(evaluate_expression(std::string(50, '(') + "3" + std::string(50, ')')), 3.0);
}

}  // namespace
}  // namespace tapsift::rt
