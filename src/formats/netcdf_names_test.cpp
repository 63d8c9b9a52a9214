/*
 * Checks the naming rules in two ways: as tables of input and expected text, then against the real
 * netCDF library, which must accept the names produced. The last test also relies on the file's
 * error types, telling a name clash from other failures.
 */
#include "formats/netcdf_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "formats/netcdf_file.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

TEST(NetcdfNames, TheRule) {
  const struct {
    // A std::string, so that the row with a zero byte keeps its three bytes; a plain C string
    // would end at the zero.
    std::string name;
    std::string netcdf;
  } cases[] = {
      {"Time_Series", "Time_Series"},
      {"a b", "a b"},  // a blank inside stays
      {"a/b", "a_x2Fb"},
      {"-x", "_x2Dx"},
      {".x", "_x2Ex"},
      {" x", "_x20x"},
      {"x-.", "x-."},  // only the first character is held to a letter, digit or '_'
      {"p ", "p_x20"},
      {"p  ", "p_x20_x20"},
      {"a\tb", "a_x09b"},
      {"a\x7f", "a_x7F"},
      {std::string("a\0b", 3), "a_x00b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // a non-ASCII first character
      {"caf\xe9", "caf_xE9"},                      // Latin-1, not UTF-8
      {"\xc0\xaf", "_xC0_xAF"},                    // an overlong '/'
      {"\xed\xa0\x80", "_xED_xA0_x80"},            // a surrogate
      {"x\xe2\x82", "x_xE2_x82"},                  // a character cut short
      {"", "_"},
      {"9lives", "9lives"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(240, 'a')},
      {std::string(239, 'a') + "\xc3\xa9" + std::string(20, 'b'), std::string(239, 'a')},
  };
  // In the last row byte 240 is the second byte of a two-byte character, so the cut steps back to
  // 239 and drops the whole character.
  for (const auto& c : cases) EXPECT_EQ(netcdf_name(c.name), c.netcdf) << '"' << c.name << '"';
}

TEST(NetcdfNames, AttributesAReaderActsOnArePrefixed) {
  const struct {
    const char* name;
    const char* netcdf;
  } cases[] = {
      {"_FillValue", "hdf4__FillValue"},
      {"scale_factor", "hdf4_scale_factor"},
      {"add_offset", "hdf4_add_offset"},
      {"valid_range", "hdf4_valid_range"},
      {"_NCProperties", "hdf4__NCProperties"},
      {"_Netcdf4Dimid", "hdf4__Netcdf4Dimid"},
      {"scale_factor_err", "scale_factor_err"},
      {"Units", "Units"},
      {"-units", "_x2Dunits"},
  };
  // Only exact matches are prefixed: scale_factor_err passes unchanged, and -units takes the
  // ordinary escape. The doubled underscore in hdf4__FillValue is the prefix's own followed by the
  // name's.
  for (const auto& c : cases) EXPECT_EQ(netcdf_attribute_name(c.name), c.netcdf) << c.name;
}

TEST(NetcdfNames, SuffixesStayWithinTheLimit) {
  EXPECT_EQ(netcdf_name_with_suffix("tap", 2), "tap_2");
  // The suffix _10 takes 3 bytes of the 256, which leaves 253 for the name.
  EXPECT_EQ(netcdf_name_with_suffix(std::string(256, 'a'), 10), std::string(253, 'a') + "_10");
  // Cut at a character's start, never inside one.
  EXPECT_EQ(netcdf_name_with_suffix(std::string(253, 'a') + "\xc3\xa9", 2),
            std::string(253, 'a') + "_2");
}

// Every name the rule gives is one the library takes, and the library's own check finds the
// names that clash only after Unicode normalisation.
TEST(NetcdfNames, TheLibraryTakesThem) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/names_test.nc";
  // With a library path given, that path is the only candidate tried, so a missing build fails
  // here rather than falling back on an installed copy.
  auto file = create_netcdf_file(path, path, TAPSIFT_NETCDF_LIBRARY);
  int n = 0;
  for (const std::string& raw :
       {std::string("a/b"), std::string("-x"), std::string("p "), std::string("\x01"),
        std::string(300, 'z'), std::string("\xff"), std::string("_FillValue")}) {
    // As a dimension or variable _FillValue keeps its name; only the attribute call below prefixes
    // it.
    const std::string name = netcdf_name(raw);
    // The 300-byte name is cut to 240, so adding _d still fits the limit.
    EXPECT_NO_THROW(file->add_dimension(name + "_d", 1)) << name;
    // The counter gives every variable a fresh dimension name, so a failure below concerns the
    // name under test and not a clash of dimensions.
    const int dim = file->add_dimension("d" + std::to_string(n++), 1);
    EXPECT_NO_THROW(file->add_variable(name, NcClass::kInt16, std::span(&dim, 1), {})) << name;
    EXPECT_NO_THROW(
        file->put_attribute(NcFile::kGlobal, netcdf_attribute_name(raw), NcClass::kChar, "x", 1))
        << name;
  }
  const int dim = file->add_dimension("e", 1);
  file->add_variable("caf\xc3\xa9", NcClass::kInt16, std::span(&dim, 1), {});
  // The first name holds é as one character, this one as e and a combining accent: different
  // bytes, equal once normalised. The clash must arrive as NcNameInUse, which a caller needs to
  // choose a suffix.
  EXPECT_THROW(file->add_variable("cafe\xcc\x81", NcClass::kInt16, std::span(&dim, 1), {}),
               NcNameInUse);
  // An unescaped control byte is refused by the library itself and arrives as the general Error,
  // which shows why the escape is needed.
  EXPECT_THROW(file->add_variable("a\x01", NcClass::kInt16, std::span(&dim, 1), {}), rt::Error);
  file->close();
}

}  // namespace
}  // namespace tapsift::platform
