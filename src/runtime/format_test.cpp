/*
 * Tests the formatter by comparing its bytes with expected text, first in hand-written tables and
 * then in a large sweep against the C library. The table tests build small array values with the
 * helpers at the top and pass them through a shared check that turns a raised Error into a
 * readable failure. Error tests compile malformed formats and look at the message. The sweep
 * generates doubles, prints them in one go with a separator byte after each, splits the output
 * again and compares each piece with what snprintf writes under the same integer and fallback
 * rules.
 */
#include "runtime/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.hpp"

namespace tapsift::rt {
namespace {

// The elements are laid down in column order. Nothing compares their number with the product of
// `dims`, so a caller must pass matching sizes: the copy writes as many doubles as the vector
// holds, whatever was allocated.
Array doubles(Dims dims, std::vector<double> elements) {
  Array a = Array::allocate(ClassId::kDouble, std::move(dims));
  std::copy(elements.begin(), elements.end(), static_cast<double*>(a.mutable_data()));
  return a;
}

Array row(std::vector<double> elements) {
  // The count is read before the vector is moved. Writing elements.size() inside the call below
  // would leave it open whether the size is taken before or after the move.
  std::size_t n = elements.size();
  return doubles({1, n}, std::move(elements));
}

// A char value of `dims` whose elements, in column order, are the bytes of `units`.
Array chars(Dims dims, std::string_view units) {
  Array a = Array::allocate(ClassId::kChar, std::move(dims));
  auto* p = static_cast<std::uint16_t*>(a.mutable_data());
  // The step through unsigned char keeps a byte above 0x7F from being sign-extended where char is
  // signed: 0xE9 must become the code unit 0x00E9, not 0xFFE9.
  for (char c : units) *p++ = static_cast<unsigned char>(c);
  return a;
}

::testing::AssertionResult printf_matches(const std::string& expected, std::string_view format,
                                          const std::vector<Array>& values) {
  std::string got;
  // A raised Error becomes a failed assertion that names the format, so the remaining cases of a
  // table still run.
  try {
    got = sprintf(format, values);
  } catch (const Error& e) {
    return ::testing::AssertionFailure() << "format \"" << format << "\" raised: " << e.what();
  }
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "format \"" << format << "\"\n  wrote    \"" << got
                                       << "\"\n  expected \"" << expected << "\"";
}

#define EXPECT_PRINTF(expected, format, ...) \
  EXPECT_TRUE(printf_matches((expected), (format), std::vector<Array>{__VA_ARGS__}))

// One table row. `format` holds a backslash followed by n as two characters, which the formatter
// itself turns into a line end, while `expected` holds the real line end; hence "\\n" on one side
// and "\n" on the other.
struct Case {
  const char* name;
  const char* format;
  std::vector<Array> values;
  std::string expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal expectation: a failing case is reported with its name from the trace and the
    // loop goes on.
    EXPECT_TRUE(printf_matches(c.expected, c.format, c.values));
  }
}

TEST(FormatTest, InfoFileLines) {
  // The seven blanks before ']' take the place of " %6d" in the three-dimension format (one blank
  // plus six columns), so the closing brackets of both line up.
  const char* two = "> %-27s  [%6d %6d       ] Type: %10s \\n";
  const char* three = "> %-27s  [%6d %6d %6d] Type: %10s \\n";
  const char* series = "T %-35s  [%6d %6d       ] Type: %10s \\n";
  std::vector<Case> cases = {
      {"two dimensions",
       two,
       {Array::text("Tap_Position_List"), row({1, 1024}), Array::text("int32")},
       "> Tap_Position_List            [     1   1024       ] Type:      int32 \n"},
      {"three dimensions",
       three,
       {Array::text("Image"), row({480, 640, 3}), Array::text("uint8")},
       "> Image                        [   480    640      3] Type:      uint8 \n"},
      {"time history",
       series,
       {Array::text("Time_Series"), row({1024, 60000}), Array::text("int16")},
       "T Time_Series                          [  1024  60000       ] Type:      int16 \n"},
      {"long name moves the rest right",
       two,
       {Array::text("A_Name_Longer_Than_27_Characters"), row({2, 3}), Array::text("double")},
       "> A_Name_Longer_Than_27_Characters  [     2      3       ] Type:     double \n"},
  };
  check_cases(cases);

  // Checks the column positions separately from the text. For the first format, '[' stands at 2 +
  // 27 + 2 + 1 = 32, and ']' follows 6 + 1 + 6 + 7 = 20 columns later, at 53. The first dimension,
  // 123456, fills its six columns exactly, the largest digit count that leaves the layout
  // unshifted.
  struct Layout {
    const char* format;
    std::vector<double> dims;
    std::size_t length, open, close;  // open/close: 1-based columns of '[' and ']'
  };
  for (const Layout& l :
       {Layout{two, {123456, 7}, 71, 32, 53}, Layout{three, {123456, 7, 99}, 71, 32, 53},
        Layout{series, {123456, 7}, 79, 40, 61}}) {
    SCOPED_TRACE(l.format);
    std::string line = sprintf(
        l.format, std::vector<Array>{Array::text("Name"), row(l.dims), Array::text("logical")});
    ASSERT_EQ(line.back(), '\n');
    // The stated length leaves out the line end, which the format's backslash-n contributes as a
    // single character.
    EXPECT_EQ(line.size() - 1, l.length);
    EXPECT_EQ(line.find('['), l.open - 1);
    EXPECT_EQ(line.find(']'), l.close - 1);
  }
}

TEST(FormatTest, ExportRowsAndContentDumps) {
  // The transpose of the 2-by-3 value [1 2 3; 4 5 6] holds 1 2 3 4 5 6 in element order.
  Array int_rows = doubles({2, 3}, {1, 4, 2, 5, 3, 6}).transpose();
  // In the hex row the samples 0, -1 and 32767 are shifted by 32768 to 32768, 32767 and 65535,
  // giving 8000, 7fff and ffff with no sign to handle. In the int32 dump three conversions take
  // three data per pass, so the transposed value comes out one original row per line.
  std::vector<Case> cases = {
      {"ascii row",
       "%7.3f %7.3f %7.3f \\n",
       {row({0 * 0.001, 500 * 0.001, -1250 * 0.001})},
       "  0.000   0.500  -1.250 \n"},
      {"hex row",
       "%4.4x%4.4x%4.4x\\n",
       {row({0 + 32768.0, -1 + 32768.0, 32767 + 32768.0})},
       "80007fffffff\n"},
      {"int32 dump", "%d %d %d \\n", {int_rows}, "1 2 3 \n4 5 6 \n"},
      {"double dump", "%f \\n", {Array::number(0.5)}, "0.500000 \n"},
      {"line end alone, no data", "\\n", {}, "\n"},
      {"line end alone, with data", "\\n", {row({1, 2})}, "\n"},
      {"line end alone, empty value", "\\n", {row({})}, "\n"},
      {"char value of two rows in element order", "%s\\n", {chars({2, 3}, "adbecf")}, "adbecf\n"},
      {"one-row text", "%s\\n", {Array::text("hello")}, "hello\n"},
  };
  check_cases(cases);
}

TEST(FormatTest, Cycling) {
  // In the first case the second pass writes 3 and the blank after it, then stops before the
  // second %d, so the line end is not reached. The empty values differ by kind: an empty numeric
  // value is skipped and "[7]" comes from the next one, while empty text uses up a conversion and
  // prints "[]".
  std::vector<Case> cases = {
      {"fewer data than conversions", "%d %d\\n", {row({1, 2, 3})}, "1 2\n3 "},
      {"more data than conversions", "%d\\n", {row({1, 2, 3})}, "1\n2\n3\n"},
      {"exact passes start no new one", "<%d>", {row({1, 2})}, "<1><2>"},
      {"no data: literal up to the first conversion", "ab%dcd", {}, "ab"},
      {"empty numeric value gives no datum", "[%d]", {row({}), row({7})}, "[7]"},
      {"empty char value is one datum", "[%s]", {Array::text(""), Array::text("x")}, "[][x]"},
      {"data of several values in order", "%d,", {row({1, 2}), Array::number(3)}, "1,2,3,"},
      {"no conversions: written once", "just text\\n", {row({1, 2, 3})}, "just text\n"},
  };
  check_cases(cases);
}

TEST(FormatTest, MixedDataAndConversions) {
  // The extremes of the 64-bit types guard against a detour through double, which cannot hold
  // 9223372036854775807 and would round it to 9223372036854775808.
  Array big = Array::allocate(ClassId::kInt64, {1, 2});
  static_cast<std::int64_t*>(big.mutable_data())[0] = std::numeric_limits<std::int64_t>::max();
  static_cast<std::int64_t*>(big.mutable_data())[1] = std::numeric_limits<std::int64_t>::min();
  Array ubig = Array::allocate(ClassId::kUInt64, {1, 1});
  static_cast<std::uint64_t*>(ubig.mutable_data())[0] = std::numeric_limits<std::uint64_t>::max();
  Array wide = Array::allocate(ClassId::kChar, {1, 2});
  static_cast<std::uint16_t*>(wide.mutable_data())[0] = 0xE9;    // one byte
  static_cast<std::uint16_t*>(wide.mutable_data())[1] = 0x20AC;  // euro sign, as UTF-8
  // Widths are worked out in code units, not bytes: `wide` has two units but four output bytes, so
  // "%3s" adds one blank. In the fallback case "-2.500000e-01" has 13 characters and the width 14
  // adds one blank on the right. In the escapes case the doubled backslash is consumed as a pair,
  // which leaves the following n an ordinary letter, and the unknown escape \q stays as written.
  std::vector<Case> cases = {
      {"number under %s is shortest", "%s|%s|%s", {row({0.1, 100, 1e21})}, "0.1|100|1e+21"},
      {"text under %d prints code units back to back", "[%d]", {Array::text("AB")}, "[6566]"},
      {"text under %x", "%02x", {Array::text("\n ")}, "0a20"},
      {"text under %c is written whole", "<%c>", {Array::text("abc")}, "<abc>"},
      {"number under %c", "%c%c", {row({72, 105})}, "Hi"},
      {"non-integral under %d falls back to %e", "%d", {Array::number(2.5)}, "2.500000e+00"},
      {"fallback keeps flags and width", "%-14d|", {Array::number(-0.25)}, "-2.500000e-01 |"},
      {"negative under %x falls back", "%x", {Array::number(-1)}, "-1.000000e+00"},
      {"NaN under %d", "%d", {Array::number(NAN)}, "nan"},
      {"-0 under %d", "%d", {Array::number(-0.0)}, "0"},
      {"int64 extremes exact", "%d %d", {big}, "9223372036854775807 -9223372036854775808"},
      {"uint64 max exact", "%u", {ubig}, "18446744073709551615"},
      {"escapes", "a\\tb\\\\n%%\\q", {}, "a\tb\\n%\\q"},
      {"code units above 255 as UTF-8", "%s", {wide}, "\xE9\xE2\x82\xAC"},
      {"width counts code units", "[%3s]", {wide}, "[ \xE9\xE2\x82\xAC]"},
      {"precision cuts text", "[%-5.2s]", {Array::text("abcdef")}, "[ab   ]"},
      {"logical value", "%d%d", {Array::zeros(ClassId::kLogical, {1, 2})}, "00"},
      {"%#g goes through the C rules", "%#g", {Array::number(2.5)}, "2.50000"},
  };
  check_cases(cases);
}

TEST(FormatTest, MalformedFormatsRaiseBeforeOutput) {
  struct Bad {
    const char* format;
  };
  for (const Bad& b : {Bad{"%7.3"}, Bad{"abc%"}, Bad{"%-"}, Bad{"%q"}, Bad{"%5k"}, Bad{"%*d"},
                       Bad{"%.*f"}, Bad{"%10001d"}, Bad{"%.10001f"}, Bad{"%ld"}}) {
    SCOPED_TRACE(b.format);
    try {
      // Compiling alone has to raise; no values are supplied and nothing is printed.
      Format::compile(b.format);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // rfind with start position 0 can match only at the very beginning, so a result of 0 means
      // that the message starts with this prefix. The reason after it is left open here.
      EXPECT_EQ(
          std::string(e.what()).rfind(std::string("Invalid format \"") + b.format + "\": ", 0), 0u)
          << e.what();
    }
  }
  // The limit itself is allowed for both width and precision; 10001 in the list above is the first
  // value refused.
  EXPECT_NO_THROW(Format::compile("%10000.10000f"));
}

TEST(FormatTest, MalformedFormatsNameWhatIsWrong) {
  // The quoted conversion runs from its % to the character that made it fail: "x%+05.2kz" is
  // reported as "%+05.2k", without the x and z around it. Length modifiers are not accepted, so
  // "%ld" already fails at the l.
  struct {
    const char* format;
    const char* reason;
  } cases[] = {
      {"%7.3", "the conversion \"%7.3\" ends without a conversion character"},
      {"abc%", "the conversion \"%\" ends without a conversion character"},
      {"%d %-", "the conversion \"%-\" ends without a conversion character"},
      {"%q", "unknown conversion \"%q\""},
      {"x%+05.2kz", "unknown conversion \"%+05.2k\""},
      {"%ld", "unknown conversion \"%l\""},
      {"%*d", "a '*' width is not supported"},
      {"%-*d", "a '*' width is not supported"},
      {"%5.*f", "a '*' precision is not supported"},
      {"%10001d", "a width beyond 10000"},
      {"%.10001f", "a precision beyond 10000"},
  };
  for (const auto& c : cases) {
    // Stays in place if compile() does not raise, so the comparison below fails and shows that no
    // error came.
    std::string message = "(no error)";
    try {
      Format::compile(c.format);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, std::string("Invalid format \"") + c.format + "\": " + c.reason + ".")
        << c.format;
  }
}

TEST(FormatTest, PrintDoublesEqualsPrintOfARow) {
  // The values reach different branches: -0.0005 and 1.5 are not whole and leave %x and %d for the
  // %e fallback, -1e300 is whole but negative and far outside the integer range, and 32768 prints
  // as 8000 under %4.4x.
  std::vector<double> v = {0, -0.0005, 0.0015, 1234.5678, -1e300, 32768, 1.5, NAN};
  for (const char* f : {"%7.3f ", "%4.4x", "%d,%g\\n", "%s;"}) {
    SCOPED_TRACE(f);
    Format fmt = Format::compile(f);
    // Both strings start with text so that a function that overwrote `out` instead of appending to
    // it would be noticed.
    std::string a = "keep:";
    std::string b = "keep:";
    fmt.print(a, std::vector<Array>{row(v)});
    fmt.print_doubles(b, v);
    EXPECT_EQ(a, b);
  }
}

TEST(FormatTest, SharedAcrossThreads) {
  Format fmt = Format::compile("%7.3f \\n");
  std::vector<double> v(5000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.001 - 2.0;
  std::string expected;
  fmt.print_doubles(expected, v);
  // Sized before the threads start, because each thread keeps a reference to its own string;
  // growing the vector later would invalidate those references.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&fmt, &v, &g] { fmt.print_doubles(g, v); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

// The bytes C printf writes for `conv` (one conversion) and `x`, under the integer rules above.
std::string reference(const char* conv, char c, double x) {
  // Must hold the longest text of the sweep. The largest double has 309 digits before the point,
  // so "%.9f" needs up to 320 characters with sign, point and decimals; a smaller buffer would cut
  // the reference silently.
  char buf[512];
  std::string e = conv;
  // Puts the length modifier before the conversion character, as the long long argument requires:
  // "%4.4x" becomes "%4.4llx".
  std::string ll = e.substr(0, e.size() - 1) + "ll" + c;
  // False for NaN, which equals nothing. Infinity does pass this test, so the range checks below
  // have to exclude it.
  bool integral = x == std::trunc(x);
  switch (c) {
    case 'd':
      // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is exclusive because
      // 2^63 does not fit, and converting an out-of-range double to an integer is undefined.
      if (integral && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
        std::snprintf(buf, sizeof buf, ll.c_str(), static_cast<long long>(x));
        return buf;
      }
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (integral && x >= 0 && x < 18446744073709551616.0) {
        std::snprintf(buf, sizeof buf, ll.c_str(), static_cast<unsigned long long>(x));
        return buf;
      }
      break;
    case 'c':
      if (integral && x >= 32 && x <= 126) {
        std::snprintf(buf, sizeof buf, conv, static_cast<int>(x));
        return buf;
      }
      break;
    default:
      std::snprintf(buf, sizeof buf, conv, x);
      return buf;
  }
  // Not shown as an integer: %e with the same flags and width, default precision.
  e = e.substr(0, e.find('.') == std::string::npos ? e.size() - 1 : e.find('.')) + "e";
  // The precision has been dropped along with the conversion character, so "%4.4x" is now "%4e"
  // and "%+d" is "%+e".
  std::snprintf(buf, sizeof buf, e.c_str(), x);
  return buf;
}

// Random doubles of many kinds: ties at the printed precision, the export's scaled int16
// values, whole numbers of every size, negatives, signed zeros, huge, tiny and subnormal.
std::vector<double> sweep_values(std::size_t n) {
  // The fixed seed makes a mismatch reproducible with the same build.
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<int> kind(0, 10);
  std::uniform_int_distribution<int> exp10(-30, 30);
  // Also the source of random bits: masking with 7, 15 or 63 gives a number from 0 up to that
  // mask, for negative draws too.
  std::uniform_int_distribution<std::int64_t> i16(-32768, 32767);
  std::uniform_int_distribution<std::int64_t> i64(std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v;
  v.reserve(n);
  // Some literals are not representable and round to the interesting neighbour:
  // 9223372036854775807.0 becomes 2^63 and 18446744073709551615.0 becomes 2^64, each the first
  // value beyond its integer type. 4503599627370495.5 lies just below 2^52, where doubles stop
  // having a fractional part.
  const double fixed[] = {0.0005,
                          -0.0005,
                          0.0015,
                          2.5,
                          -2.5,
                          0.5,
                          1.5,
                          0.125,
                          -0.0,
                          0.0,
                          1e300,
                          -1e300,
                          1e-300,
                          5e-324,
                          9007199254740993.0,
                          4503599627370495.5,
                          9223372036854775807.0,
                          18446744073709551615.0,
                          std::numeric_limits<double>::max(),
                          INFINITY,
                          -INFINITY,
                          NAN};
  // The fixed values go in first and in full, so a small `n` still yields all of them.
  for (double f : fixed) v.push_back(f);
  while (v.size() < n) {
    switch (kind(rng)) {
      case 0:  // ties and near-ties at 0-9 decimals
        v.push_back(static_cast<double>(i16(rng)) / std::pow(10.0, 1 + (i16(rng) & 7)) +
                    0.5 * std::pow(10.0, -(i16(rng) & 7)));
        break;
      case 1:
      case 2:  // the export's scaled samples
        v.push_back(static_cast<double>(i16(rng)) * 0.001);
        break;
      case 3:  // hex export values
        v.push_back(static_cast<double>(i16(rng)) + 32768.0);
        break;
      case 4:  // whole numbers of every size, also beyond int64
        // A whole number below 2^52 in size, scaled by 2^0 to 2^15, stays whole and can reach
        // nearly 2^67, past the unsigned range as well.
        v.push_back(std::ldexp(std::trunc(unit(rng) * 4503599627370496.0), i16(rng) & 15));
        break;
      case 5:
        // The random shift spreads the values over many bit lengths; an unshifted draw would
        // nearly always be close to full size.
        v.push_back(static_cast<double>(i64(rng) >> (i16(rng) & 63)));
        break;
      case 6:  // small whole numbers, the character range included
        v.push_back(static_cast<double>(i16(rng) % 200));
        break;
      case 8:  // exact binary fractions: true ties at several precisions
        // Dividing by a power of two is exact, so real halfway cases appear: 5/8 = 0.625 is a tie
        // at two decimals.
        v.push_back(std::ldexp(static_cast<double>(i16(rng)), -(1 + (i16(rng) & 15))));
        break;
      case 7:  // subnormal and tiny
        // The exponent runs from -1000 to -1063, across the border at 2^-1022 below which doubles
        // are subnormal.
        v.push_back(std::ldexp(unit(rng), -1000 - (i16(rng) & 63)));
        break;
      // Takes the two remaining draws, 9 and 10.
      default:  // any magnitude
        v.push_back(unit(rng) * std::pow(10.0, exp10(rng)));
        break;
    }
  }
  return v;
}

// Checks every value of `data` under `conv` against C printf; gives the first mismatches.
std::string sweep_one(const char* conv, const std::vector<double>& data) {
  char c = conv[std::strlen(conv) - 1];
  // One datum per pass; '\1' never appears in a conversion's output.
  Format fmt = Format::compile(std::string(conv) + "\1");
  std::string out;
  fmt.print_doubles(out, data);
  std::string report;
  std::size_t pos = 0;
  std::size_t failures = 0;
  for (double x : data) {
    // Splitting relies on one separator per datum; if one is absent, later pieces could not be
    // paired with their values, so the check ends here.
    std::size_t end = out.find('\1', pos);
    if (end == std::string::npos) return report + "output ends early\n";
    std::string_view got(out.data() + pos, end - pos);
    pos = end + 1;
    std::string want = reference(conv, c, x);
    // The counter is raised at each mismatch, but only the first five are described; the total is
    // added at the end.
    if (got != want && failures++ < 5) {
      char hex[64];
      // Hexadecimal floating-point notation identifies the double exactly, where a rounded decimal
      // might not.
      std::snprintf(hex, sizeof hex, "%a", x);
      report += std::string("of ") + hex + ": wrote \"" + std::string(got) +
                "\", printf writes \"" + want + "\"\n";
    }
  }
  // After the last datum `pos` stands just past its separator, so a difference means an extra pass
  // or stray text.
  if (pos != out.size()) report += "output goes on after the last datum\n";
  if (failures != 0) report += std::to_string(failures) + " mismatches\n";
  return report;
}

TEST(FormatTest, ConversionsMatchCPrintfOnRandomValues) {
  const std::vector<double> values = sweep_values(1'000'000);
  // The values for %c are limited to the range in which reference() prints a character; outside it
  // the reference falls back to %e, so the two sides would not be comparable.
  std::vector<double> printable;
  for (double x : values) {
    if (x == std::trunc(x) && x >= 32 && x <= 126) printable.push_back(x);
  }
  const std::vector<const char*> convs = {"%7.3f",   "%f",     "%.0f",    "%.9f", "%e",   "%.3e",
                                          "%g",      "%10.4g", "%d",      "%5d",  "%-5d", "%+d",
                                          "%x",      "%4.4x",  "%X",      "%#x",  "%o",   "%u",
                                          "%+08.2f", "% .4E",  "%-12.5G", "%#o",  "%.0e", "%c"};
  // The C library is the slow side; the conversions run side by side.
  std::vector<std::string> reports(convs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound still gives one
  // worker.
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned t = 0; t < n; ++t) {
    workers.emplace_back([&] {
      // Taking the index and advancing the counter is one atomic step, so no two workers get the
      // same conversion. Each worker ends when it draws an index past the end.
      for (std::size_t i; (i = next++) < convs.size();) {
        reports[i] = sweep_one(convs[i], std::strcmp(convs[i], "%c") == 0 ? printable : values);
      }
    });
  }
  // Joining comes before the reports are read, and the expectations then run on the test's own
  // thread.
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < convs.size(); ++i) {
    EXPECT_EQ(reports[i], "") << "format \"" << convs[i] << "\"";
  }
}

}  // namespace
}  // namespace tapsift::rt
