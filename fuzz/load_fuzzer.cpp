// Fuzz target: the bytes become an HDF file, which is loaded in this process (so that a fault
// in the loader or the gateway is seen here, under the sanitizers) and then listed and exported
// in every mode into a private directory. Everything written must stay inside that directory.
//
// The first byte picks the load flag (a, n, s with the defaults); the rest is the file.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filenames/output_names.hpp"
#include "hdfload/load_hdf_file.hpp"
#include "hdfload/schema.hpp"
#include "platform/hdf4_gateway.hpp"
#include "report/print_hdf_struct.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace {

namespace fs = std::filesystem;
using tapsift::rt::Array;

struct Workspace {
  fs::path root;  // holds only the input file and out/
  fs::path input;
  fs::path out;
  unsigned long runs = 0;

  Workspace() {
    std::string templ = (fs::temp_directory_path() / "tapsift-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
    out = root / "out";
    fs::create_directory(out);
  }
};

Workspace& workspace() {
  static Workspace* const w = new Workspace();
  return *w;
}

// Made once and never destroyed: the library's own exit handler may already have run when
// static objects go.
tapsift::platform::HdfGateway& gateway() {
  static tapsift::platform::HdfGateway* const hdf =
      tapsift::platform::make_hdf4_gateway().release();
  return *hdf;
}

void close_all() {
  try {
    gateway().closeall();
  } catch (const tapsift::rt::Error&) {
  }
}

// Aborts when anything but the input and out/ appeared beside them.
void check_nothing_outside(const Workspace& w) {
  for (const auto& e : fs::directory_iterator(w.root)) {
    if (e.path() != w.input && e.path() != w.out) {
      std::fprintf(stderr, "written outside the output directory: %s\n", e.path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Workspace& w = workspace();
  // A new name each time: the library keeps files it failed to open in a table by name.
  w.input = w.root / ("input-" + std::to_string(++w.runs) + ".hdf");
  {
    std::ofstream f(w.input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  static constexpr const char* kFlags[] = {"a", "n", "s"};
  const Array flag = Array::text(kFlags[data[0] % 3]);
  const Array file = Array::text(w.input.string());

  tapsift::rt::Record pd;
  try {
    if (data[0] % 3 == 2) {
      const Array d = Array::number(-1);
      const std::array<Array, 6> args{file, flag, d, d, d, d};
      pd = tapsift::load_hdf_file(gateway(), args);
    } else {
      const std::array<Array, 2> args{file, flag};
      pd = tapsift::load_hdf_file(gateway(), args);
    }
  } catch (const tapsift::rt::Error&) {
    close_all();
    std::error_code ec;
    fs::remove(w.input, ec);
    return 0;
  }

  try {
    const Array hed =
        tapsift::output_names(Array::text(w.out.string()), pd.get(tapsift::schema::kFileName))
            .info_file;
    static constexpr std::array<std::array<const char*, 2>, 3> kRuns{
        {{"s", "a"}, {"c", "h"}, {"n", "b"}}};
    for (const auto& run : kRuns) {
      try {
        tapsift::print_hdf_struct(pd, Array::text(run[0]), hed, Array::text(run[1]));
      } catch (const tapsift::rt::Error&) {
      }
    }
  } catch (const tapsift::rt::Error&) {
  }
  check_nothing_outside(w);
  std::error_code ec;
  fs::remove(w.input, ec);
  for (const auto& e : fs::directory_iterator(w.out)) fs::remove_all(e.path(), ec);
  return 0;
}
