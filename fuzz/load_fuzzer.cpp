// Fuzz target: the bytes become an HDF file, which is loaded in this process (so that a fault
// in the loader or the gateway is seen here, under the sanitizers) and then listed and exported
// in every mode into a private directory. Everything written must stay inside that directory.
//
// A wrong success is a finding too: each input is loaded twice, from two copies under different
// names (the library keeps state by file name), and the run aborts when the two loads end
// differently, when their records differ, or when an array of a record does not hold exactly
// the bytes its dimensions call for.
//
// The first byte picks the load flag (a, n, s with the defaults); the rest is the file.

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "filenames/output_names.hpp"
#include "hdf4/hdf4_gateway.hpp"
#include "hdfload/load_hdf_file.hpp"
#include "hdfload/schema.hpp"
#include "report/print_hdf_struct.hpp"
#include "runtime/element_source.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace {

namespace fs = std::filesystem;
using tapsift::rt::Array;
using tapsift::rt::Record;

struct Workspace {
  fs::path root;  // holds only the two copies of the input and out/
  std::array<fs::path, 2> inputs;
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

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "wrong success: %s\n", what.c_str());
  std::abort();
}

// Aborts when anything but the inputs and out/ appeared beside them.
void check_nothing_outside(const Workspace& w) {
  for (const auto& e : fs::directory_iterator(w.root)) {
    if (e.path() != w.inputs[0] && e.path() != w.inputs[1] && e.path() != w.out) {
      std::fprintf(stderr, "written outside the output directory: %s\n", e.path().c_str());
      std::abort();
    }
  }
}

// Aborts unless `value`, when it is held in memory, holds exactly numel x element size bytes:
// its buffer (a heap block of this process) has that size, and every byte of it may be read. A
// value whose elements come from a source holds no buffer; reading it whole is its check.
void check_bytes(const std::string& name, const Array& value) {
  const std::size_t bytes = value.numel() * tapsift::rt::element_size(value.cls());
  if (bytes == 0 || value.source() != nullptr) return;
  const void* p = value.data();
  if (p == nullptr) finding(name + ": no elements for " + std::to_string(bytes) + " bytes");
  if (__sanitizer_get_ownership(p) && __sanitizer_get_allocated_size(p) != bytes) {
    finding(name + ": " + std::to_string(__sanitizer_get_allocated_size(p)) + " bytes held for " +
            std::to_string(bytes) + " (" + std::string(value.class_name()) + " " +
            tapsift::rt::dims_text(value.dims()) + ")");
  }
  if (__asan_region_is_poisoned(const_cast<void*>(p), bytes) != nullptr) {
    finding(name + ": fewer than " + std::to_string(bytes) + " bytes may be read");
  }
}

// Columns [col, col + cols) of `value` (rows by the product of its other dimensions) in column
// order into `dst`, from memory or from its source; a source that cannot give them gives its
// Error's message instead. The one place that knows how a value's elements are reached.
std::string read_columns(const Array& value, std::size_t col, std::size_t cols, std::byte* dst) {
  const std::size_t column = value.rows() * tapsift::rt::element_size(value.cls());
  try {
    if (const tapsift::rt::ElementSource* source = value.source()) {
      source->read(0, value.rows(), col, cols, dst, false);
    } else {
      std::memcpy(dst, static_cast<const std::byte*>(value.data()) + col * column, cols * column);
    }
  } catch (const tapsift::rt::Error& e) {
    return e.what();
  }
  return {};
}

// The first difference between two values (class, dimensions, bytes of every element, whether
// their elements can be read), or nothing when they are the same.
std::optional<std::string> value_difference(const Array& a, const Array& b) {
  if (a.cls() != b.cls()) {
    return "class " + std::string(a.class_name()) + " and " + std::string(b.class_name());
  }
  if (a.dims() != b.dims()) {
    return "size " + tapsift::rt::dims_text(a.dims()) + " and " + tapsift::rt::dims_text(b.dims());
  }
  if (a.numel() == 0) return std::nullopt;
  if (a.source() == nullptr && b.source() == nullptr) {
    const std::size_t bytes = a.numel() * tapsift::rt::element_size(a.cls());
    if (std::memcmp(a.data(), b.data(), bytes) != 0) return "different elements";
    return std::nullopt;
  }
  // Blocks of whole columns, about 1 MB each.
  const std::size_t column = a.rows() * tapsift::rt::element_size(a.cls());
  const std::size_t step = std::max<std::size_t>(1, (std::size_t{1} << 20) / column);
  std::vector<std::byte> block_a(step * column), block_b(step * column);
  for (std::size_t col = 0; col < a.cols(); col += step) {
    const std::size_t cols = std::min(step, a.cols() - col);
    const std::string error_a = read_columns(a, col, cols, block_a.data());
    const std::string error_b = read_columns(b, col, cols, block_b.data());
    if (error_a.empty() != error_b.empty()) return "one read fails: " + error_a + error_b;
    if (!error_a.empty()) return std::nullopt;  // neither can be read: an export refuses both
    if (std::memcmp(block_a.data(), block_b.data(), cols * column) != 0) {
      return "different elements in columns " + std::to_string(col + 1) + ".." +
             std::to_string(col + cols);
    }
  }
  return std::nullopt;
}

// Aborts unless the two records have the same field names in the same order and the same
// value in each, and every value holds the bytes its dimensions call for.
void check_same_records(const Record& a, const Record& b) {
  const std::vector<std::string> names = a.field_names();
  if (names != b.field_names()) {
    finding("the two loads give different fields (" + std::to_string(names.size()) + " and " +
            std::to_string(b.size()) + ")");
  }
  for (const std::string& name : names) {
    check_bytes(name, a.get(name));
    check_bytes(name, b.get(name));
    if (auto diff = value_difference(a.get(name), b.get(name))) {
      finding("the two loads differ in " + name + ": " + *diff);
    }
  }
}

// What one load gave: the record, or the Error's message with the file's path and name replaced
// by "FILE", so that the two loads' messages compare.
struct Loaded {
  std::optional<Record> record;
  std::string error;
};

// Loads `file` with the flag that `flag_byte` picks.
Loaded load(const fs::path& file, std::uint8_t flag_byte) {
  static constexpr const char* kFlags[] = {"a", "n", "s"};
  const Array flag = Array::text(kFlags[flag_byte % 3]);
  const Array name = Array::text(file.string());
  Loaded loaded;
  try {
    if (flag_byte % 3 == 2) {
      const Array d = Array::number(-1);
      const std::array<Array, 6> args{name, flag, d, d, d, d};
      loaded.record = tapsift::load_hdf_file(gateway(), args);
    } else {
      const std::array<Array, 2> args{name, flag};
      loaded.record = tapsift::load_hdf_file(gateway(), args);
    }
  } catch (const tapsift::rt::Error& e) {
    close_all();
    loaded.error = e.what();
    for (const std::string& text : {file.string(), file.filename().string()}) {
      for (std::size_t at; (at = loaded.error.find(text)) != std::string::npos;) {
        loaded.error.replace(at, text.size(), "FILE");
      }
    }
  }
  return loaded;
}

// What a load gave, in one line for each field (name, class, size and a hash of its elements'
// bytes) or its error, for fuzz/triage to compare loads made in fresh processes.
std::string summary(const Loaded& loaded) {
  if (!loaded.record) return "error: " + loaded.error + "\n";
  std::string out;
  for (const std::string& name : loaded.record->field_names()) {
    const Array& value = loaded.record->get(name);
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    const std::size_t column = value.rows() * tapsift::rt::element_size(value.cls());
    std::vector<std::byte> block(column);
    std::string error;
    for (std::size_t col = 0; col < value.cols() && error.empty(); ++col) {
      error = read_columns(value, col, 1, block.data());
      for (std::byte b : block) hash = (hash ^ static_cast<std::uint8_t>(b)) * 1099511628211u;
    }
    out += name + " " + std::string(value.class_name()) + " " +
           tapsift::rt::dims_text(value.dims()) + " " + std::to_string(hash) + " " + error + "\n";
  }
  return out;
}

void remove_inputs(const Workspace& w) {
  std::error_code ec;
  for (const fs::path& input : w.inputs) fs::remove(input, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Workspace& w = workspace();
  // New names each time: the library keeps files it failed to open in a table by name.
  ++w.runs;
  for (std::size_t i = 0; i < 2; ++i) {
    w.inputs[i] = w.root / ((i == 0 ? "first-" : "second-") + std::to_string(w.runs) + ".hdf");
    std::ofstream f(w.inputs[i], std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const Loaded first = load(w.inputs[0], data[0]);
  // TAPSIFT_FUZZ_ONE_LOAD: one load only, its summary on standard error (fuzz/triage).
  static const bool one_load = std::getenv("TAPSIFT_FUZZ_ONE_LOAD") != nullptr;
  if (one_load) {
    std::fprintf(stderr, "load summary:\n%sload summary end\n", summary(first).c_str());
    remove_inputs(w);
    return 0;
  }
  const Loaded second = load(w.inputs[1], data[0]);
  if (first.record.has_value() != second.record.has_value()) {
    finding("one load succeeds, the other fails with: " +
            (first.record ? second.error : first.error));
  }
  if (!first.record) {
    if (first.error != second.error) {
      finding("the two loads fail differently:\n  " + first.error + "\n  " + second.error);
    }
    remove_inputs(w);
    return 0;
  }
  check_same_records(*first.record, *second.record);
  const Record& pd = *first.record;

  try {
    const Array hed = Array::text(
        tapsift::output_names(w.out.string(), pd.get(tapsift::schema::kFileName)).info_file);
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
  remove_inputs(w);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(w.out)) fs::remove_all(e.path(), ec);
  return 0;
}
