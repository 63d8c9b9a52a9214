#pragma once

// Writes pressure-tap test files through the HDF4 SD write API, for tests, benchmarks and the
// demo. Everything written is a pure function of the TapFileSpec: the same description gives the
// same file contents on every run.
//
// A default TapFileSpec gives, in this data set index order:
//   File_Name          char8 [5]            "run42"            attribute Description (char8)
//   Tap_Position_List  int32 [taps]         101 .. 100+taps    attribute Units = "tap number"
//   Ts_Multiplier      float64 [1]          0.001              attribute Units = "Pa/count"
//   Time_Series        int16 [taps,samples] pseudo-random      attributes Units = "Pa",
//                                                               Rate = float64 400
//   Image_k            uint8 [h,w,3] (or [h,w] grey) for each k of `images`, a smooth
//                      gradient (see image_pixel), attributes Units = "pixels",
//                      Description = "camera k"
//   extras             in the order given
// Dimensions are listed in HDF order: the first counts the rows, the last varies fastest in the
// file and in every row-major `values` vector below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapsift::tools {

enum class NumberType {
  kChar8,
  kInt8,
  kUInt8,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kFloat32,
  kFloat64
};

// "char8", "int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64";
// throws std::runtime_error for any other name.
NumberType parse_number_type(std::string_view name);
std::string_view number_type_name(NumberType type);

// The method of a compressed data set.
enum class Coder { kDeflate, kRle, kSkippingHuffman };

struct Attribute {
  std::string name;
  NumberType type = NumberType::kChar8;
  std::string text;            // kChar8: the bytes written, count = text.size(), no NUL added
  std::vector<double> values;  // other types: one element each, converted to the type
};

// One data set. A first dimension of 0 is made unlimited and left with no records.
struct DataSet {
  std::string name;
  NumberType type = NumberType::kInt16;
  std::vector<std::int32_t> dims;  // rank 1 or more
  // The elements, row-major. When empty: `text` for kChar8 (padded with NUL to the size),
  // pseudo-random values when `random_seed` is set, otherwise the pattern i % 100 (element i
  // counted row-major; for kChar8 'a' + i % 26).
  std::vector<double> values;
  std::string text;
  std::optional<std::uint64_t> random_seed;
  std::vector<Attribute> attributes;
  // How the elements are stored (the values read back are the same every way): in chunks of
  // these sizes (one per dimension) when not empty; compressed (the chunks, or the whole data
  // set) with `coder`, deflate unless told otherwise; little-endian instead of the usual
  // big-endian.
  std::vector<std::int32_t> chunk = {};
  bool deflate = false;
  bool little_endian = false;
  Coder coder = Coder::kDeflate;
  // With random_seed, a signal with noise instead, which compresses as taps' samples do: along
  // each row a sine of amplitude 1000 and period 2000 elements, its phase the row's number, plus
  // pseudo-random noise in [-64, 64] (rounded for integer types).
  bool signal = false;
  // The first dimension made unlimited, with dims[0] records written (a dims[0] of 0 is always
  // unlimited).
  bool unlimited = false;
  // With `unlimited`: the last this many records left for a second write, made after every data
  // set of the file is written: records beyond the library's first block (64 records here, at
  // most 64 KB) then lie in linked blocks apart in the file.
  std::int32_t appended_records = 0;
  // The elements kept in this file (an absolute path: the library finds a relative one from the
  // reader's working directory) instead of the data file.
  std::string external_file = {};
  // Only the first rows_written rows (of dims[0]) written; the rest are never written, so the
  // chunks that hold none of the written rows are absent.
  std::optional<std::int32_t> rows_written = std::nullopt;
};

// Element i (row-major) of `ds` as it is written, converted to double (kChar8: the byte).
// Pseudo-random values are counter-based, so this is cheap for any i: int types cover their
// whole range, float types lie in [-1000, 1000).
double element_value(const DataSet& ds, std::uint64_t i);

// The colour (or grey, channel 0) value of pixel (y, x) of an h-by-w image number k.
std::uint8_t image_pixel(int k, std::int32_t y, std::int32_t x, int channel, std::int32_t h,
                         std::int32_t w);

struct TapFileSpec {
  // File_Name data set: its bytes exactly (may hold '/' or NULs). nullopt: no such data set.
  std::optional<std::string> file_name = "run42";
  // Tap_Position_List: `tap_list` when not empty, else tap_start + i * tap_step for i < taps.
  bool write_tap_list = true;
  std::int32_t taps = 16;
  double tap_start = 101;
  double tap_step = 1;
  std::vector<double> tap_list;
  NumberType tap_type = NumberType::kInt32;
  // Ts_Multiplier, one float64 element. nullopt: no such data set.
  std::optional<double> multiplier = 0.001;
  // The time history: ts_rows (-1: one per tap of the list) by samples. `ts_values` row-major
  // (tap-major) when given, otherwise pseudo-random from `seed`.
  bool write_time_series = true;
  std::string ts_name = "Time_Series";
  NumberType ts_type = NumberType::kInt16;
  std::int32_t ts_rows = -1;
  std::int32_t samples = 100;
  std::vector<double> ts_values;
  std::uint64_t seed = 42;
  bool ts_signal = false;  // the samples a signal with noise (see DataSet::signal)
  bool ts_first = false;   // write the time history before Tap_Position_List
  // How the time history is stored (as DataSet::chunk, deflate, little_endian, coder).
  std::vector<std::int32_t> ts_chunk = {};
  bool ts_deflate = false;
  bool ts_little_endian = false;
  Coder ts_coder = Coder::kDeflate;
  // When not 0, the first dimension unlimited and the last this many records appended after
  // the other data sets (as DataSet::appended_records).
  std::int32_t ts_appended_records = 0;
  // Images Image_k for each k listed (1..3 usually), h-by-w, colour unless grey.
  std::vector<int> images;
  std::int32_t image_height = 24;
  std::int32_t image_width = 32;
  bool grey = false;
  std::vector<DataSet> extras;
  // Attributes added to the named data set (any of the above or an extra), after its own.
  struct AddedAttribute {
    std::string data_set;
    Attribute attribute;
  };
  std::vector<AddedAttribute> added_attributes;
  std::vector<Attribute> file_attributes;
};

// The data sets `desc` describes, in file order, exactly as write_tap_file writes them.
// Throws std::runtime_error when an added attribute names no data set.
std::vector<DataSet> tap_file_data_sets(const TapFileSpec& desc);

// Writes the data sets of `desc` to a new file at `path` (replacing one that exists). Throws
// std::runtime_error naming the call and the path when any library call fails or a data set is
// inconsistent (values of the wrong count, a bad dimension).
void write_tap_file(const TapFileSpec& desc, const std::string& path);
// Writes exactly `data_sets` (and `file_attributes`) in the order given.
void write_data_sets(const std::vector<DataSet>& data_sets,
                     const std::vector<Attribute>& file_attributes, const std::string& path);

// A data set written through the library's older single-data-set interface (DFSD), with a
// scale for each dimension whose entry in `scales` is not empty. The scales take the data set's
// number type. The SD interface then shows, in this order, a coordinate variable for each
// dimension (fakeDim0, fakeDim1, ...) and the data set as Data-Set-<index>.
struct DfsdDataSet {
  NumberType type = NumberType::kFloat64;   // any but kChar8
  std::vector<std::int32_t> dims;           // rank 1 or more
  std::vector<double> values;               // row-major, one per element
  std::vector<std::vector<double>> scales;  // one per dimension (empty: no scale), or none
};
// Writes the data sets to a new file at `path` (replacing one that exists), in the order given.
// Throws std::runtime_error naming the call and the path when a call fails or a data set is
// inconsistent.
void write_dfsd_file(const std::vector<DfsdDataSet>& data_sets, const std::string& path);

}  // namespace tapsift::tools
