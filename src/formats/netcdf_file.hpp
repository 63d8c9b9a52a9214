#pragma once

// A netCDF-4 file being written, through the netCDF C library. The library costs tens of
// milliseconds to load (it brings HDF5 and some forty libraries with it), so it lives in a private
// shared library, libtapsift_netcdf.so, that create_netcdf_file opens the first time a netCDF file
// is asked for: a run that writes none never loads it. This interface is all the two share, plain
// C++ types only.

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tapsift::platform {

// The classes of netCDF-4 values (char: bytes of text).
enum class NcClass {
  kChar,
  kInt8,
  kUInt8,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble
};

// The bytes of one element of `cls`.
inline std::size_t nc_class_size(NcClass cls) {
  switch (cls) {
    case NcClass::kChar:
    case NcClass::kInt8:
    case NcClass::kUInt8:
      return 1;
    case NcClass::kInt16:
    case NcClass::kUInt16:
      return 2;
    case NcClass::kInt32:
    case NcClass::kUInt32:
    case NcClass::kFloat:
      return 4;
    case NcClass::kInt64:
    case NcClass::kUInt64:
    case NcClass::kDouble:
      return 8;
  }
  return 1;
}

// How a variable's elements are stored.
struct NcStorage {
  // Contiguous when empty; else chunks of these sizes, one per dimension. A variable with a
  // dimension of length 0 (unlimited in netCDF) takes the library's chunks either way.
  std::vector<std::size_t> chunk;
  int deflate = 0;       // 1..9: the chunks compressed with shuffle and deflate at that level
  bool no_fill = false;  // every element is written: the library writes no fill values first
};

// A netCDF file in define mode until end_definitions(), then in data mode. A name given here must
// be one netCDF accepts (see netcdf_names.hpp); a name already taken raises NcNameInUse, and
// every other failure of the library raises an rt::Error with the library's message. A file
// dropped without close() is abandoned, its contents incomplete. Not for use from more than one
// thread at a time.
class NcFile {
 public:
  virtual ~NcFile() = default;
  // The dimension's id.
  virtual int add_dimension(const std::string& name, std::size_t length) = 0;
  // The variable's id; `dims` are dimension ids, the first varying slowest (row-major).
  virtual int add_variable(const std::string& name, NcClass cls, std::span<const int> dims,
                           const NcStorage& storage) = 0;
  // An attribute of the variable `var`, or of the file for kGlobal: `count` elements of `cls`.
  static constexpr int kGlobal = -1;
  virtual void put_attribute(int var, const std::string& name, NcClass cls, const void* data,
                             std::size_t count) = 0;
  virtual void end_definitions() = 0;
  // The block [start, start + count) of `var`, its elements row-major, of the variable's class.
  virtual void write(int var, std::span<const std::size_t> start,
                     std::span<const std::size_t> count, const void* data) = 0;
  // Writes what is left and closes the file; a failure raises. Afterwards the object does nothing.
  virtual void close() = 0;
};

// A name the file already holds (in its group, after Unicode normalisation).
class NcNameInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The netCDF library's version text ("4.9.0 of ..."), loading it. `library_path`, when not
// empty, names the private library to load instead of the one beside the program or where the
// package installs it (for tests of the build tree).
std::string netcdf_library_version(const std::string& library_path = {});

// "netCDF <version> (run time)" with its line end, loading the library (opened only for a netCDF
// export otherwise); when it cannot be loaded, "netCDF not loaded: <why>".
std::string netcdf_version_line();

// Creates the netCDF-4 file `path` (replacing a file there), loading the library on the first
// call; messages name the file `shown_name`. The library's own file locking is turned off for the
// process before it loads (HDF5_USE_FILE_LOCKING=FALSE): the file is a temporary this run holds
// locked itself. Raises an rt::Error when the library cannot be loaded, naming the library file.
std::unique_ptr<NcFile> create_netcdf_file(const std::string& path, const std::string& shown_name,
                                           const std::string& library_path = {});

}  // namespace tapsift::platform
