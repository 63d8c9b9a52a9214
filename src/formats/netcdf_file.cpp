#include "formats/netcdf_file.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

constexpr const char* kLibraryName = "libtapsift_netcdf.so";

using CreateFunction = NcFile* (*)(const char* path, const char* shown_name, char* error,
                                   std::size_t error_size);
using VersionFunction = const char* (*)();

struct Library {
  CreateFunction create = nullptr;
  VersionFunction version = nullptr;
  std::string error;  // why it could not be loaded
};

// The directory of the running program, ending in '/'; empty when it cannot be told.
std::string program_directory() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Library load(const std::vector<std::string>& candidates) {
  Library library;
  // HDF5 locks a file it creates with flock unless told not to, and this run holds the lock of
  // its temporary itself; the library reads the setting when it opens a file.
  ::setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);
  std::string reasons;
  for (const std::string& candidate : candidates) {
    // Lazily bound: of the forty-odd libraries netCDF brings, a run calls few symbols (about 6 ms
    // less than binding all at once).
    void* handle = ::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      reasons += (reasons.empty() ? "" : "; ") + std::string(why != nullptr ? why : candidate);
      continue;
    }
    library.create = reinterpret_cast<CreateFunction>(::dlsym(handle, "tapsift_netcdf_create"));
    library.version = reinterpret_cast<VersionFunction>(::dlsym(handle, "tapsift_netcdf_version"));
    if (library.create != nullptr && library.version != nullptr) return library;
    reasons += (reasons.empty() ? "" : "; ") + candidate + " is not tapsift's netCDF library";
    library.create = nullptr;
    library.version = nullptr;
  }
  library.error = "Could not load the netCDF library " + std::string(kLibraryName) + ": " + reasons;
  return library;
}

// The library, loaded once per process from `path`, or else beside the program (the build tree)
// and then where the package installs it, from the program's directory.
const Library& library(const std::string& path) {
  static std::mutex mutex;
  static std::list<std::pair<std::string, Library>> loaded;  // its elements never move
  const std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [key, lib] : loaded) {
    if (key == path) return lib;
  }
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    if (const std::string dir = program_directory(); !dir.empty()) {
      candidates.push_back(dir + kLibraryName);
      candidates.push_back(dir + TAPSIFT_PRIVATE_LIBRARY_DIR + "/" + kLibraryName);
    }
  }
  loaded.emplace_back(path, load(candidates));
  return loaded.back().second;
}

const Library& loaded_or_raise(const std::string& path) {
  const Library& lib = library(path);
  if (lib.create == nullptr) rt::raise(lib.error);
  return lib;
}

// The library's file, its failures raised as the program's Error (a name in use stays
// NcNameInUse, for the caller to choose another name).
class CheckedFile final : public NcFile {
 public:
  explicit CheckedFile(std::unique_ptr<NcFile> file) : file_(std::move(file)) {}
  int add_dimension(const std::string& name, std::size_t length) override {
    return checked([&] { return file_->add_dimension(name, length); });
  }
  int add_variable(const std::string& name, NcClass cls, std::span<const int> dims,
                   const NcStorage& storage) override {
    return checked([&] { return file_->add_variable(name, cls, dims, storage); });
  }
  void put_attribute(int var, const std::string& name, NcClass cls, const void* data,
                     std::size_t count) override {
    checked([&] { file_->put_attribute(var, name, cls, data, count); });
  }
  void end_definitions() override {
    checked([&] { file_->end_definitions(); });
  }
  void write(int var, std::span<const std::size_t> start, std::span<const std::size_t> count,
             const void* data) override {
    checked([&] { file_->write(var, start, count, data); });
  }
  void close() override {
    checked([&] { file_->close(); });
  }

 private:
  template <class F>
  auto checked(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const NcNameInUse&) {
      throw;
    } catch (const std::exception& e) {
      rt::raise(e.what());
    }
  }

  std::unique_ptr<NcFile> file_;
};

}  // namespace

std::string netcdf_library_version(const std::string& library_path) {
  return loaded_or_raise(library_path).version();
}

std::string netcdf_version_line() {
  const Library& lib = library({});
  if (lib.version == nullptr) return "netCDF not loaded: " + lib.error + "\n";
  const std::string text = lib.version();
  return "netCDF " + text.substr(0, text.find(' ')) + " (run time)\n";
}

std::unique_ptr<NcFile> create_netcdf_file(const std::string& path, const std::string& shown_name,
                                           const std::string& library_path) {
  const Library& lib = loaded_or_raise(library_path);
  char error[512] = "";
  NcFile* file = lib.create(path.c_str(), shown_name.c_str(), error, sizeof error);
  if (file == nullptr) rt::raise("Error writing " + shown_name + ": " + error);
  return std::make_unique<CheckedFile>(std::unique_ptr<NcFile>(file));
}

}  // namespace tapsift::platform
