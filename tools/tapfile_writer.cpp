/*
 * Builds HDF4 test files whose contents follow entirely from a description. A spec is expanded
 * into a list of data sets, each is validated, and then each is created, given its storage, filled
 * slab by slab and closed. Elements are computed on demand from their row-major index, so the
 * writer and a caller asking for an expected value go through the same code. Records marked for
 * appending are written in a second pass once every data set exists. A separate path writes data
 * sets through the older DFSD calls, which keep their settings between calls.
 */
#include "tools/tapfile_writer.hpp"

#include <mfhdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tapsift::tools {
namespace {

// Target size of the buffer write_rows fills before each library call, 4 MiB; a single row larger
// than this still goes out whole.
constexpr std::size_t kSlabBytes = std::size_t{4} << 20;

// Gives element i of the stream for `seed` without keeping state, so elements can be computed in
// any order and across separate writes with the same result. Unsigned arithmetic wraps modulo
// 2^64, which the mixing relies on.
std::uint64_t splitmix64(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int32 hdf_type(NumberType type) {
  switch (type) {
    case NumberType::kChar8:
      return DFNT_CHAR8;
    case NumberType::kInt8:
      return DFNT_INT8;
    case NumberType::kUInt8:
      return DFNT_UINT8;
    case NumberType::kInt16:
      return DFNT_INT16;
    case NumberType::kUInt16:
      return DFNT_UINT16;
    case NumberType::kInt32:
      return DFNT_INT32;
    case NumberType::kUInt32:
      return DFNT_UINT32;
    case NumberType::kFloat32:
      return DFNT_FLOAT32;
    case NumberType::kFloat64:
      return DFNT_FLOAT64;
  }
  throw std::runtime_error("unknown number type");
}

// Calls `f` with a value of the C type that holds elements of `type` (char for kChar8).
template <class F>
decltype(auto) visit_type(NumberType type, F&& f) {
  // The value passed is only a tag from which the callable takes its type. Since the return type
  // is deduced, every case must make `f` return the same type, or the template does not compile.
  switch (type) {
    case NumberType::kChar8:
      return f(char{});
    case NumberType::kInt8:
      return f(std::int8_t{});
    case NumberType::kUInt8:
      return f(std::uint8_t{});
    case NumberType::kInt16:
      return f(std::int16_t{});
    case NumberType::kUInt16:
      return f(std::uint16_t{});
    case NumberType::kInt32:
      return f(std::int32_t{});
    case NumberType::kUInt32:
      return f(std::uint32_t{});
    case NumberType::kFloat32:
      return f(float{});
    case NumberType::kFloat64:
      return f(double{});
  }
  throw std::runtime_error("unknown number type");
}

// Integers round to nearest and saturate at the type's range.
template <class T>
T convert(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    using L = std::numeric_limits<T>;
    // Converting NaN to an integer is undefined in C++, so it is mapped to 0 first.
    if (std::isnan(v)) return T{0};
    // Under the default rounding mode ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes
    // 4.
    double r = std::nearbyint(v);
    // The limits are compared as doubles before the cast, because casting an out-of-range double
    // is undefined. For int16, 40000 returns 32767 and -40000 returns -32768.
    if (r <= static_cast<double>(L::lowest())) return L::lowest();
    if (r >= static_cast<double>(L::max())) return L::max();
    return static_cast<T>(r);
  }
}

template <class T>
T random_value(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t r = splitmix64(seed, i);
  if constexpr (std::is_same_v<T, char>) {
    return static_cast<char>('a' + r % 26);
  } else if constexpr (std::is_floating_point_v<T>) {
    // The top 53 bits fit a double exactly; scaled by 2^-53 they lie in [0, 1), which is then
    // stretched to [-1000, 1000). A shifted value of 2^52 gives 0.5 and so 0.
    return static_cast<T>(static_cast<double>(r >> 11) * 0x1.0p-53 * 2000.0 - 1000.0);
  } else {
    return static_cast<T>(r);  // the low bits, modulo 2^bits: covers the whole range
  }
}

// Computes one element from the first source that applies: explicit values, then text for unseeded
// char8, then the noisy signal, then plain pseudo-random values, then the index pattern. The order
// matters, since explicit values win even when a seed is set. Index i must be below the element
// count when `values` is not empty.
template <class T>
T element_as(const DataSet& ds, std::uint64_t i) {
  if (!ds.values.empty()) {
    if constexpr (std::is_same_v<T, char>) {
      // Goes through uint8 so that byte values 128 to 255 survive where char is signed; converting
      // straight to such a char would clip 200 to 127.
      return static_cast<char>(convert<std::uint8_t>(ds.values[i]));
    } else {
      return convert<T>(ds.values[i]);
    }
  }
  if constexpr (std::is_same_v<T, char>) {
    if (!ds.random_seed) return i < ds.text.size() ? ds.text[i] : '\0';
  }
  if constexpr (!std::is_same_v<T, char>) {
    if (ds.random_seed && ds.signal) {
      // The product of the dimensions after the first is the length of a row. With dims {16, 100},
      // element 250 is row 2, column 50, so x is 50 * 2π / 2000 + 2, about 2.157.
      std::uint64_t cols = 1;
      for (std::size_t d = 1; d < ds.dims.size(); ++d)
        cols *= static_cast<std::uint64_t>(ds.dims[d]);
      const double phase = static_cast<double>(i / cols);
      const double x = static_cast<double>(i % cols) * (6.283185307179586 / 2000.0) + phase;
      // The remainder runs from 0 to 128, so the noise takes whole values from -64 to 64, both
      // ends included.
      const double noise = static_cast<double>(splitmix64(*ds.random_seed, i) % 129) - 64.0;
      // The sum can reach about 1064 in size, so 8-bit types saturate here while int16 holds it.
      // Rounding comes before the conversion, so float types also receive whole numbers.
      return convert<T>(std::round(1000.0 * std::sin(x) + noise));
    }
  }
  if (ds.random_seed) return random_value<T>(*ds.random_seed, i);
  if constexpr (std::is_same_v<T, char>) {
    return static_cast<char>('a' + i % 26);
  } else {
    return static_cast<T>(i % 100);
  }
}

// Turns a FAIL status into an exception carrying the most recent entry of the HDF error stack. It
// must run before another library call can change that stack. Calls that return an identifier are
// tested by the caller, which then passes FAIL itself.
void check(intn status, const std::string& what, const std::string& path) {
  if (status == FAIL) {
    throw std::runtime_error(what + " failed for " + path + ": " +
                             HEstring(static_cast<hdf_err_code_t>(HEvalue(1))));
  }
}

// Validates the shape and the supplied contents, and returns the number of elements. Dims {0, 100}
// are accepted and give 0.
std::uint64_t element_count(const DataSet& ds) {
  if (ds.dims.empty() || ds.dims.size() > H4_MAX_VAR_DIMS) {
    throw std::runtime_error("data set " + ds.name + ": rank must be 1 to 32");
  }
  std::uint64_t n = 1;
  for (std::size_t k = 0; k < ds.dims.size(); ++k) {
    // Refusing 0 beyond the first dimension keeps the row length nonzero, which write_rows needs
    // because it divides by it.
    if (ds.dims[k] < 0 || (k > 0 && ds.dims[k] == 0)) {
      throw std::runtime_error("data set " + ds.name +
                               ": only the first dimension may be 0, none negative");
    }
    n *= static_cast<std::uint64_t>(ds.dims[k]);
  }
  // Empty `values` means the elements are generated, so only a non-empty list has to match the
  // count.
  if (!ds.values.empty() && ds.values.size() != n) {
    throw std::runtime_error("data set " + ds.name + ": " + std::to_string(ds.values.size()) +
                             " values for " + std::to_string(n) + " elements");
  }
  if (ds.type == NumberType::kChar8 && ds.text.size() > n) {
    throw std::runtime_error("data set " + ds.name + ": text longer than the data set");
  }
  return n;
}

// Serves both file and data set attributes, as `id` may be either kind of SD identifier; `owner`
// is used only in the error message.
void write_attribute(int32 id, const Attribute& a, const std::string& owner,
                     const std::string& path) {
  std::string what = "SDsetattr " + owner + "." + a.name;
  if (a.type == NumberType::kChar8) {
    check(
        SDsetattr(id, a.name.c_str(), DFNT_CHAR8, static_cast<int32>(a.text.size()), a.text.data()),
        what, path);
    return;
  }
  visit_type(a.type, [&](auto tag) {
    using T = decltype(tag);
    // The library reads raw elements of the declared type, so the doubles are first converted into
    // a typed buffer, rounding and saturating for integer types.
    std::vector<T> buf;
    for (double v : a.values) buf.push_back(convert<T>(v));
    check(
        SDsetattr(id, a.name.c_str(), hdf_type(a.type), static_cast<int32>(buf.size()), buf.data()),
        what, path);
  });
}

// The library's method and parameters for `coder`.
comp_coder_t coder_method(Coder coder, comp_info& info, NumberType type) {
  // Clears the parameters first, so callers may pass an uninitialised `info`; the run-length coder
  // then needs nothing more.
  info = comp_info{};
  switch (coder) {
    case Coder::kRle:
      return COMP_CODE_RLE;
    case Coder::kSkippingHuffman:
      // The skip size is the element's width in bytes, for example 2 for int16 and 8 for float64,
      // so that corresponding bytes of successive elements are coded together.
      info.skphuff.skp_size = DFKNTsize(hdf_type(type));
      return COMP_CODE_SKPHUFF;
    case Coder::kDeflate:
      break;
  }
  info.deflate.level = 6;
  return COMP_CODE_DEFLATE;
}

// Chunks and compression as `ds` asks; nothing for a data set stored whole and uncompressed.
void set_storage(int32 sds, const DataSet& ds, const std::string& path) {
  // Must run before any data is written, since the layout and compression are fixed by then. Chunk
  // sizes are matched against the rank because the library reads one length per dimension.
  if (!ds.chunk.empty()) {
    if (ds.chunk.size() != ds.dims.size()) {
      throw std::runtime_error("data set " + ds.name + ": one chunk size per dimension needed");
    }
    HDF_CHUNK_DEF def{};
    int32 flags = HDF_CHUNK;
    if (ds.deflate) {
      // HDF_CHUNK_DEF is a union, so the lengths must go into the member that the flags select:
      // `comp` when compressing, the plain array otherwise.
      flags = HDF_CHUNK | HDF_COMP;
      def.comp.comp_type = coder_method(ds.coder, def.comp.cinfo, ds.type);
      for (std::size_t d = 0; d < ds.chunk.size(); ++d) def.comp.chunk_lengths[d] = ds.chunk[d];
    } else {
      for (std::size_t d = 0; d < ds.chunk.size(); ++d) def.chunk_lengths[d] = ds.chunk[d];
    }
    check(SDsetchunk(sds, def, flags), "SDsetchunk " + ds.name, path);
  } else if (ds.deflate) {
    comp_info info;
    const comp_coder_t method = coder_method(ds.coder, info, ds.type);
    check(SDsetcompress(sds, method, &info), "SDsetcompress " + ds.name, path);
  }
}

// Writes rows [first_row, end_row) of `ds` (rows of its first dimension) into `sds`, in slabs.
void write_rows(int32 sds, const DataSet& ds, std::int32_t first_row, std::int32_t end_row,
                const std::string& path) {
  // An empty range is normal: it occurs when rows_written is 0 or when every record is left for
  // the append pass.
  if (end_row <= first_row) return;
  visit_type(ds.type, [&](auto tag) {
    using T = decltype(tag);
    std::uint64_t row = 1;
    for (std::size_t d = 1; d < ds.dims.size(); ++d) row *= static_cast<std::uint64_t>(ds.dims[d]);
    // A data set compressed as one stream is written in one piece: the library refuses some
    // writes that continue such a stream.
    const bool one_stream = ds.deflate && ds.chunk.empty();
    const auto rows = static_cast<std::uint64_t>(end_row - first_row);
    // Whole rows per slab, and at least one. Rows of 100 int16 elements take 200 bytes, so 4194304
    // / 200 gives 20971 rows; a row of a million float64 values would give 0 and is raised to 1.
    std::uint64_t rows_per_slab =
        one_stream ? rows : std::max<std::uint64_t>(1, kSlabBytes / (row * sizeof(T)));
    std::vector<T> buf(std::min<std::uint64_t>(rows_per_slab, rows) * row);
    std::vector<int32> start(ds.dims.size(), 0);
    std::vector<int32> edges(ds.dims.begin(), ds.dims.end());
    // The counter is 64-bit so that adding a slab near the int32 limit cannot overflow.
    for (std::int64_t r0 = first_row; r0 < end_row;
         r0 += static_cast<std::int64_t>(rows_per_slab)) {
      std::int64_t nr = std::min<std::int64_t>(rows_per_slab, end_row - r0);
      // The index counts from the start of the data set, not of this range, so appended rows get
      // the same values they would have had in a single write.
      std::uint64_t base = static_cast<std::uint64_t>(r0) * row;
      std::uint64_t count = static_cast<std::uint64_t>(nr) * row;
      for (std::uint64_t i = 0; i < count; ++i) buf[i] = element_as<T>(ds, base + i);
      // Only the first entries change between slabs; the others keep offset 0 and the full extent,
      // so each write covers complete rows. The null stride asks for adjacent elements.
      start[0] = static_cast<int32>(r0);
      edges[0] = static_cast<int32>(nr);
      check(SDwritedata(sds, start.data(), nullptr, edges.data(), buf.data()),
            "SDwritedata " + ds.name, path);
    }
  });
}

// Creates one data set and writes its first part, leaving any appended_records for append_records.
// The SDS identifier is released on every path after creation.
void write_data_set(int32 sd, const DataSet& ds, const std::string& path) {
  std::uint64_t n = element_count(ds);
  std::vector<int32> dims(ds.dims.begin(), ds.dims.end());
  // The flag affects only the byte order in the file; the buffers handed over stay in native order
  // and the library converts them.
  const int32 type = hdf_type(ds.type) | (ds.little_endian ? DFNT_LITEND : 0);
  // Only the copy passed to SDcreate is changed; ds.dims[0] still holds the real number of rows,
  // which the code below depends on.
  if (ds.unlimited) dims[0] = SD_UNLIMITED;
  int32 sds = SDcreate(sd, ds.name.c_str(), type, static_cast<int32>(dims.size()), dims.data());
  if (sds == FAIL) check(FAIL, "SDcreate " + ds.name, path);
  std::int32_t rows = ds.dims[0];
  if (ds.rows_written) {
    if (*ds.rows_written < 0 || *ds.rows_written > ds.dims[0]) {
      // The try block has not begun yet, so the identifier has to be released by hand before
      // throwing.
      SDendaccess(sds);
      throw std::runtime_error("data set " + ds.name + ": rows_written outside its rows");
    }
    rows = *ds.rows_written;
  }
  if (ds.appended_records != 0) {
    // Appending along the first dimension needs it unlimited. Combining it with rows_written is
    // refused because the two would disagree about which rows this pass writes.
    if (!ds.unlimited || ds.rows_written || ds.appended_records < 0 ||
        ds.appended_records > ds.dims[0]) {
      SDendaccess(sds);
      throw std::runtime_error("data set " + ds.name +
                               ": appended_records needs an unlimited data set wholly written, "
                               "and no more records than it has");
    }
    // With 100 rows and 10 appended records, rows 0 to 89 are written now and rows 90 to 99 by
    // append_records.
    rows -= ds.appended_records;
  }
  try {
    // Storage and the external file are set up before the first write, so that the elements go
    // straight to their final place and form.
    set_storage(sds, ds, path);
    if (!ds.external_file.empty()) {
      check(SDsetexternalfile(sds, ds.external_file.c_str(), 0), "SDsetexternalfile " + ds.name,
            path);
    }
    if (n > 0) write_rows(sds, ds, 0, rows, path);
    for (const Attribute& a : ds.attributes) write_attribute(sds, a, ds.name, path);
  } catch (...) {
    // The status is ignored here so that the original exception is the one that reaches the
    // caller.
    SDendaccess(sds);
    throw;
  }
  check(SDendaccess(sds), "SDendaccess " + ds.name, path);
}

// Appends the records of data set `index` (`ds`) that write_data_set left for later.
void append_records(int32 sd, std::int32_t index, const DataSet& ds, const std::string& path) {
  const int32 sds = SDselect(sd, index);
  if (sds == FAIL) check(FAIL, "SDselect " + ds.name, path);
  try {
    write_rows(sds, ds, ds.dims[0] - ds.appended_records, ds.dims[0], path);
  } catch (...) {
    SDendaccess(sds);
    throw;
  }
  check(SDendaccess(sds), "SDendaccess " + ds.name, path);
}

Attribute text_attribute(std::string name, std::string text) {
  return Attribute{std::move(name), NumberType::kChar8, std::move(text), {}};
}

}  // namespace

// Searches by number_type_name, so both directions share one spelling of the names and matching is
// case-sensitive. A new type must be added to the list here as well as to the switches.
NumberType parse_number_type(std::string_view name) {
  static constexpr NumberType kAll[] = {
      NumberType::kChar8,  NumberType::kInt8,    NumberType::kUInt8,
      NumberType::kInt16,  NumberType::kUInt16,  NumberType::kInt32,
      NumberType::kUInt32, NumberType::kFloat32, NumberType::kFloat64};
  for (NumberType t : kAll) {
    if (number_type_name(t) == name) return t;
  }
  throw std::runtime_error("unknown number type: " + std::string(name));
}

std::string_view number_type_name(NumberType type) {
  switch (type) {
    case NumberType::kChar8:
      return "char8";
    case NumberType::kInt8:
      return "int8";
    case NumberType::kUInt8:
      return "uint8";
    case NumberType::kInt16:
      return "int16";
    case NumberType::kUInt16:
      return "uint16";
    case NumberType::kInt32:
      return "int32";
    case NumberType::kUInt32:
      return "uint32";
    case NumberType::kFloat32:
      return "float32";
    case NumberType::kFloat64:
      return "float64";
  }
  // A value outside the enumeration gives a placeholder rather than an exception, unlike hdf_type
  // and visit_type.
  return "?";
}

// Computes the element in its stored type first, so the result includes the rounding and
// saturation applied on writing: 2.6 in an int16 data set comes back as 3.
double element_value(const DataSet& ds, std::uint64_t i) {
  return visit_type(ds.type, [&](auto tag) -> double {
    using T = decltype(tag);
    T v = element_as<T>(ds, i);
    if constexpr (std::is_same_v<T, char>) {
      // Passing through unsigned char keeps bytes above 127 positive where char is signed, so 200
      // is not reported as -56.
      return static_cast<unsigned char>(v);
    } else {
      return static_cast<double>(v);
    }
  });
}

std::uint8_t image_pixel(int k, std::int32_t y, std::int32_t x, int channel, std::int32_t h,
                         std::int32_t w) {
  // Scales the coordinates to 0 to 255 across the image; a side of one pixel would divide by zero,
  // so it uses 0.
  int fx = w > 1 ? x * 255 / (w - 1) : 0;
  int fy = h > 1 ? y * 255 / (h - 1) : 0;
  int v;
  switch (channel) {
    case 0:
      // In a 32-wide image the top right pixel has fx 255 and fy 0, so this channel is 127 before
      // the changes for k.
      v = (fx + fy) / 2;
      break;
    case 1:
      v = fy;
      break;
    default:
      v = 255 - fx;
      break;
  }
  // Even image numbers are inverted, and those from 3 upwards are squeezed into 96 to 223 (0 gives
  // 96, 255 gives 223), so that images 1, 2 and 3 differ.
  if (k % 2 == 0) v = 255 - v;
  if (k >= 3) v = (v + 128) / 2 + 32;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Only builds descriptions and touches no file. The order of the push_back calls decides each data
// set's index in the file.
std::vector<DataSet> tap_file_data_sets(const TapFileSpec& desc) {
  std::vector<DataSet> out;
  if (desc.file_name) {
    DataSet ds{"File_Name", NumberType::kChar8, {static_cast<std::int32_t>(desc.file_name->size())},
               {},          *desc.file_name,    {},
               {}};
    ds.attributes.push_back(text_attribute("Description", "name of the test"));
    out.push_back(std::move(ds));
  }
  std::vector<double> taps = desc.tap_list;
  if (taps.empty()) {
    for (std::int32_t i = 0; i < desc.taps; ++i) taps.push_back(desc.tap_start + i * desc.tap_step);
  }
  // Built once and then placed either before the multiplier or after the time history, depending
  // on ts_first.
  DataSet tap_ds{"Tap_Position_List",
                 desc.tap_type,
                 {static_cast<std::int32_t>(taps.size())},
                 taps,
                 {},
                 {},
                 {text_attribute("Units", "tap number")}};
  if (desc.write_tap_list && !desc.ts_first) out.push_back(tap_ds);
  if (desc.multiplier) {
    out.push_back(DataSet{"Ts_Multiplier",
                          NumberType::kFloat64,
                          {1},
                          {*desc.multiplier},
                          {},
                          {},
                          {text_attribute("Units", "Pa/count")}});
  }
  if (desc.write_time_series) {
    // A negative ts_rows means one row per tap, counted from the list even when that list is not
    // itself written.
    std::int32_t rows = desc.ts_rows >= 0 ? desc.ts_rows : static_cast<std::int32_t>(taps.size());
    DataSet ts{desc.ts_name, desc.ts_type, {rows, desc.samples}, desc.ts_values, {}, {}, {}};
    if (ts.values.empty()) ts.random_seed = desc.seed;
    ts.signal = desc.ts_signal;
    ts.chunk = desc.ts_chunk;
    ts.deflate = desc.ts_deflate;
    ts.little_endian = desc.ts_little_endian;
    ts.coder = desc.ts_coder;
    ts.unlimited = desc.ts_appended_records != 0;
    ts.appended_records = desc.ts_appended_records;
    ts.attributes.push_back(text_attribute("Units", "Pa"));
    ts.attributes.push_back(Attribute{"Rate", NumberType::kFloat64, {}, {400.0}});
    out.push_back(std::move(ts));
  }
  if (desc.write_tap_list && desc.ts_first) out.push_back(tap_ds);
  for (int k : desc.images) {
    std::int32_t h = desc.image_height, w = desc.image_width;
    int channels = desc.grey ? 1 : 3;
    DataSet img{"Image_" + std::to_string(k), NumberType::kUInt8, {h, w}, {}, {}, {}, {}};
    if (!desc.grey) img.dims.push_back(3);
    img.values.reserve(static_cast<std::size_t>(h) * w * channels);
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        // The channel varies fastest, matching the {h, w, 3} order of the dimensions.
        for (int c = 0; c < channels; ++c) img.values.push_back(image_pixel(k, y, x, c, h, w));
      }
    }
    img.attributes.push_back(text_attribute("Units", "pixels"));
    img.attributes.push_back(text_attribute("Description", "camera " + std::to_string(k)));
    out.push_back(std::move(img));
  }
  for (const DataSet& e : desc.extras) out.push_back(e);
  // Runs last so that extras can be named too. When several data sets share a name, the first one
  // gets the attribute.
  for (const auto& added : desc.added_attributes) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const DataSet& d) { return d.name == added.data_set; });
    if (it == out.end()) {
      throw std::runtime_error("attribute " + added.attribute.name + " names no data set " +
                               added.data_set);
    }
    it->attributes.push_back(added.attribute);
  }
  return out;
}

// Writes in two passes: first every data set, then the appended records, so that those records
// land after all the other data in the file.
void write_data_sets(const std::vector<DataSet>& data_sets,
                     const std::vector<Attribute>& file_attributes, const std::string& path) {
  for (const DataSet& ds : data_sets) element_count(ds);  // refuse before creating the file
  int32 sd = SDstart(path.c_str(), DFACC_CREATE);
  if (sd == FAIL) check(FAIL, "SDstart", path);
  try {
    for (const Attribute& a : file_attributes) write_attribute(sd, a, "file", path);
    for (const DataSet& ds : data_sets) write_data_set(sd, ds, path);
    // Data set j has index j: the writer makes no dimension scales.
    for (std::size_t j = 0; j < data_sets.size(); ++j) {
      // Zero means nothing was held back, and a negative count has already been refused by
      // write_data_set.
      if (data_sets[j].appended_records > 0) {
        append_records(sd, static_cast<std::int32_t>(j), data_sets[j], path);
      }
    }
  } catch (...) {
    SDend(sd);
    throw;
  }
  // Closing can still write pending data, so on the normal path its status is checked like any
  // other call.
  check(SDend(sd), "SDend", path);
}

// Checks each description just before writing it, so a bad one stops the run with the earlier data
// sets already in the file. Every element must be supplied; nothing is generated here.
void write_dfsd_file(const std::vector<DfsdDataSet>& data_sets, const std::string& path) {
  // DFSDadddata appends to an existing file, so an old one has to go first. The result is ignored
  // because the file may simply not exist.
  std::remove(path.c_str());
  for (const DfsdDataSet& ds : data_sets) {
    // The index comes from the element's address, which works because the loop variable is a
    // reference into the vector.
    const std::string what = "DFSD data set " + std::to_string(&ds - data_sets.data());
    std::uint64_t n = 1;
    for (std::int32_t d : ds.dims) n *= static_cast<std::uint64_t>(std::max(d, 0));
    if (ds.type == NumberType::kChar8 || ds.dims.empty() || ds.values.size() != n ||
        (!ds.scales.empty() && ds.scales.size() != ds.dims.size())) {
      throw std::runtime_error(what + ": inconsistent description");
    }
    std::vector<int32> dims(ds.dims.begin(), ds.dims.end());
    const int32 rank = static_cast<int32>(dims.size());
    // The DFSD interface holds its settings globally, so scales from the previous data set could
    // carry over without this reset. Dimensions and number type come next because the scales set
    // below depend on both.
    check(DFSDclear(), "DFSDclear", path);
    check(DFSDsetdims(rank, dims.data()), "DFSDsetdims", path);
    check(DFSDsetNT(hdf_type(ds.type)), "DFSDsetNT", path);
    visit_type(ds.type, [&](auto tag) {
      using T = decltype(tag);
      for (std::size_t k = 0; k < ds.scales.size(); ++k) {
        if (ds.scales[k].empty()) continue;
        if (ds.scales[k].size() != static_cast<std::size_t>(dims[k])) {
          throw std::runtime_error(what + ": a scale needs one value per element of its dimension");
        }
        std::vector<T> scale(ds.scales[k].begin(), ds.scales[k].end());
        // DFSD numbers dimensions from 1, hence k + 1.
        check(DFSDsetdimscale(static_cast<intn>(k + 1), dims[k], scale.data()), "DFSDsetdimscale",
              path);
      }
      // This conversion truncates, 2.7 becoming 2 for an integer type, and does not saturate as
      // convert does, so the values must already fit T.
      std::vector<T> values(ds.values.begin(), ds.values.end());
      check(DFSDadddata(path.c_str(), rank, dims.data(), values.data()), "DFSDadddata", path);
    });
  }
}

// The list is built and checked before the file is created, so an attribute naming no data set
// leaves an existing file at `path` untouched.
void write_tap_file(const TapFileSpec& desc, const std::string& path) {
  write_data_sets(tap_file_data_sets(desc), desc.file_attributes, path);
}

}  // namespace tapsift::tools
