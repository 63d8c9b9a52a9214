// The private shared library libtapsift_netcdf.so: the netCDF C library behind NcFile. The
// program opens it with dlopen only to write a netCDF file (netcdf_file.cpp), so this file alone
// includes <netcdf.h> and links libnetcdf.
#include <fcntl.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats/netcdf_file.hpp"

namespace tapsift::platform {

namespace {

nc_type nc_type_of(NcClass cls) {
  switch (cls) {
    case NcClass::kChar:
      return NC_CHAR;
    case NcClass::kInt8:
      return NC_BYTE;
    case NcClass::kUInt8:
      return NC_UBYTE;
    case NcClass::kInt16:
      return NC_SHORT;
    case NcClass::kUInt16:
      return NC_USHORT;
    case NcClass::kInt32:
      return NC_INT;
    case NcClass::kUInt32:
      return NC_UINT;
    case NcClass::kInt64:
      return NC_INT64;
    case NcClass::kUInt64:
      return NC_UINT64;
    case NcClass::kFloat:
      return NC_FLOAT;
    case NcClass::kDouble:
      return NC_DOUBLE;
  }
  return NC_NAT;
}

class LibraryFile final : public NcFile {
 public:
  LibraryFile(int ncid, std::string path) : ncid_(ncid), path_(std::move(path)) {}
  ~LibraryFile() override {
    if (open_) nc_abort(ncid_);
  }
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  int add_dimension(const std::string& name, std::size_t length) override {
    int id = -1;
    check(nc_def_dim(ncid_, name.c_str(), length, &id), "dimension " + name);
    return id;
  }

  int add_variable(const std::string& name, NcClass cls, std::span<const int> dims,
                   const NcStorage& storage) override {
    int id = -1;
    const std::string what = "variable " + name;
    check(nc_def_var(ncid_, name.c_str(), nc_type_of(cls), static_cast<int>(dims.size()),
                     dims.data(), &id),
          what);
    // A dimension of length 0 is unlimited, which only chunks can hold: the library's own.
    bool unlimited = false;
    for (const int dim : dims) {
      std::size_t length = 0;
      check(nc_inq_dimlen(ncid_, dim, &length), what);
      unlimited = unlimited || length == 0;
    }
    if (!dims.empty() && !unlimited) {
      if (storage.chunk.empty()) {
        check(nc_def_var_chunking(ncid_, id, NC_CONTIGUOUS, nullptr), what);
      } else {
        check(nc_def_var_chunking(ncid_, id, NC_CHUNKED, storage.chunk.data()), what);
        // The variable is written in whole chunks, in order: the cache needs to hold about two.
        std::size_t chunk_bytes = nc_class_size(cls);
        for (const std::size_t c : storage.chunk) chunk_bytes *= c;
        check(
            nc_set_var_chunk_cache(ncid_, id, 2 * chunk_bytes + (std::size_t{1} << 20), 101, 1.0f),
            what);
        if (storage.deflate > 0) {
          check(nc_def_var_deflate(ncid_, id, 1, 1, storage.deflate), what);
        }
      }
    }
    if (storage.no_fill) check(nc_def_var_fill(ncid_, id, NC_NOFILL, nullptr), what);
    return id;
  }

  void put_attribute(int var, const std::string& name, NcClass cls, const void* data,
                     std::size_t count) override {
    const int varid = var == kGlobal ? NC_GLOBAL : var;
    const std::string what = "attribute " + name;
    if (cls == NcClass::kChar) {
      check(nc_put_att_text(ncid_, varid, name.c_str(), count, static_cast<const char*>(data)),
            what);
    } else {
      check(nc_put_att(ncid_, varid, name.c_str(), nc_type_of(cls), count, data), what);
    }
  }

  void end_definitions() override { check(nc_enddef(ncid_), "the definitions"); }

  void write(int var, std::span<const std::size_t> start, std::span<const std::size_t> count,
             const void* data) override {
    check(nc_put_vara(ncid_, var, start.data(), count.data(), data), "the data");
  }

  void close() override {
    if (!open_) return;
    open_ = false;
    check(nc_close(ncid_), "the file");
  }

 private:
  void check(int status, const std::string& what) const {
    if (status == NC_NOERR) return;
    const std::string message =
        "netCDF could not write " + what + " of " + path_ + ": " + nc_strerror(status);
    if (status == NC_ENAMEINUSE) throw NcNameInUse(message);
    throw std::runtime_error(message);
  }

  int ncid_;
  std::string path_;
  bool open_ = true;
};

}  // namespace

}  // namespace tapsift::platform

// The library's entry points, found by name (dlsym). Each gives its result or, on failure, null
// with the reason in `error` (`error_size` bytes, NUL-terminated): no exception crosses them.
extern "C" {

__attribute__((visibility("default"))) tapsift::platform::NcFile* tapsift_netcdf_create(
    const char* path, const char* shown_name, char* error, std::size_t error_size) {
  int ncid = -1;
  const int status = nc_create(path, NC_NETCDF4 | NC_CLOBBER, &ncid);
  if (status != NC_NOERR) {
    std::snprintf(error, error_size, "%s", nc_strerror(status));
    return nullptr;
  }
  // The library opened the file with O_TRUNC. ext4 (auto_da_alloc) takes a file truncated to
  // nothing for one being replaced in place and, when a descriptor of it is next closed, starts
  // the write-back of every byte written so far, in that close: the library's own close at the
  // end would then spend about a third of the export's time (0.23 s of 614 MB, measured)
  // queueing the whole file for the disk. Closing a descriptor now, while the file is still
  // empty, has ext4 do that for no bytes. Crash safety is unchanged: the final name is given by
  // a rename, which ext4 orders after the data where it replaces a file.
  if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
  auto* file = new (std::nothrow) tapsift::platform::LibraryFile(ncid, shown_name);
  if (file == nullptr) {
    nc_abort(ncid);
    std::snprintf(error, error_size, "out of memory");
  }
  return file;
}

__attribute__((visibility("default"))) const char* tapsift_netcdf_version() {
  return nc_inq_libvers();
}

}  // extern "C"
