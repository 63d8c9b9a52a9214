#pragma once

// The one rule that turns a name of the input (a data set's, an attribute's) into a name netCDF
// accepts, so that every data set and attribute reaches the netCDF file:
//
// 1. Each byte netCDF refuses where it stands is written as "_x" and its two upper-case hex
//    digits: a '/', a control character (0x00-0x1f, 0x7f), a byte that is no part of a valid
//    UTF-8 character, a first byte that is not a letter, a digit, '_' or the start of a non-ASCII
//    character (a leading '-', '.' or blank, say), and blanks at the end. An empty name is "_".
// 2. A name longer than 256 bytes is cut to its first 240 (at a character's start).
// 3. An attribute's name that the library reserves (_NCProperties, _Format, _IsNetcdf4,
//    _SuperblockVersion, _Netcdf4Dimid, _Netcdf4Coordinates) or that a reader acts on with a
//    meaning of its own (_FillValue, missing_value, valid_min, valid_max, valid_range,
//    scale_factor, add_offset, _Unsigned) keeps its value under "hdf4_" and its name; so does
//    an attribute of the file itself named source or history, which the export writes itself,
//    or Conventions, which describes the input and would read as a claim about the netCDF file.
// 4. A name already taken in its scope (two data sets of one name; a name equal to another after
//    Unicode normalisation, which the library finds; tap, sample and time_series, which the
//    export writes itself) gets "_2", "_3", ... appended, the first that is free.

#include <string>
#include <string_view>

namespace tapsift::platform {

// The longest name netCDF accepts, in bytes.
inline constexpr std::size_t kNcMaxName = 256;

// Rules 1 and 2: the name as netCDF takes it.
std::string netcdf_name(std::string_view name);

// Rules 1 to 3 for an attribute's name.
std::string netcdf_attribute_name(std::string_view name);

// Rules 1 to 3 for the name of an attribute of the file itself (a global attribute).
std::string netcdf_global_attribute_name(std::string_view name);

// `name` (already a netCDF name) with the suffix of rule 4 for its `n`-th use (n >= 2: "_2"),
// cut at a character's start so that the result stays within kNcMaxName.
std::string netcdf_name_with_suffix(const std::string& name, unsigned n);

}  // namespace tapsift::platform
