#include "report/netcdf_export.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/output_file.hpp"
#include "formats/netcdf_file.hpp"
#include "formats/netcdf_names.hpp"
#include "hdfload/schema.hpp"
#include "report/data_sets.hpp"
#include "report/ordered_writer.hpp"
#include "runtime/error.hpp"
#include "terminal/console.hpp"

namespace tapsift {

namespace {

using platform::NcClass;
using platform::NcFile;
using rt::Array;
using rt::ClassId;

// A block of the time history written at once holds about this many bytes; the blocks read and
// not yet written about kInFlightBytes, on kMaxThreads threads at most.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kInFlightBytes = std::size_t{24} << 20;
constexpr std::size_t kDeflatedInFlightBytes = std::size_t{8} << 20;
constexpr unsigned kMaxThreads = 4;
// Chunks of a deflated time history hold one tap's samples, this many at most.
constexpr std::size_t kMaxChunkSamples = std::size_t{1} << 20;

NcClass nc_class(ClassId cls) {
  switch (cls) {
    case ClassId::kDouble:
      return NcClass::kDouble;
    case ClassId::kSingle:
      return NcClass::kFloat;
    case ClassId::kInt8:
      return NcClass::kInt8;
    case ClassId::kUInt8:
    case ClassId::kLogical:
      return NcClass::kUInt8;
    case ClassId::kInt16:
      return NcClass::kInt16;
    case ClassId::kUInt16:
      return NcClass::kUInt16;
    case ClassId::kInt32:
      return NcClass::kInt32;
    case ClassId::kUInt32:
      return NcClass::kUInt32;
    case ClassId::kInt64:
      return NcClass::kInt64;
    case ClassId::kUInt64:
      return NcClass::kUInt64;
    case ClassId::kChar:
      return NcClass::kChar;
  }
  return NcClass::kDouble;
}

// The dimensions a value is written with: a 1-by-n value (a rank-1 data set as loaded) as n.
rt::Dims written_dims(const Array& value) {
  const rt::Dims& dims = value.dims();
  if (dims.size() == 2 && dims[0] == 1) return {dims[1]};
  return dims;
}

// The elements of an in-memory value row-major over its dimensions (the last varying fastest),
// as netCDF takes them; char code units as bytes.
std::vector<std::byte> row_major_bytes(const Array& value) {
  const std::size_t n = value.numel();
  const std::size_t size = value.is_char() ? 1 : rt::element_size(value.cls());
  std::vector<std::byte> out(n * size);
  if (n == 0) return out;
  const auto* src = static_cast<const std::byte*>(value.data());
  const rt::Dims& dims = value.dims();
  // Column-order strides; the row-major position walks the last dimension fastest.
  std::vector<std::size_t> stride(dims.size(), 1), index(dims.size(), 0);
  for (std::size_t k = 1; k < dims.size(); ++k) stride[k] = stride[k - 1] * dims[k - 1];
  std::size_t at = 0;  // the column-order index of `index`
  for (std::size_t i = 0; i < n; ++i) {
    if (value.is_char()) {
      std::uint16_t unit;
      std::memcpy(&unit, src + 2 * at, 2);
      out[i] = static_cast<std::byte>(unit & 0xFF);
    } else {
      std::memcpy(&out[i * size], src + at * size, size);
    }
    for (std::size_t k = dims.size(); k-- > 0;) {
      if (++index[k] < dims[k]) {
        at += stride[k];
        break;
      }
      at -= (dims[k] - 1) * stride[k];
      index[k] = 0;
    }
  }
  return out;
}

// An attribute's value as netCDF takes it (a 1-by-n row; char as its bytes).
void put_attribute(NcFile& file, int var, const std::string& name, const Array& value) {
  if (value.is_char()) {
    const std::vector<std::byte> bytes = row_major_bytes(value);
    file.put_attribute(var, name, NcClass::kChar, bytes.data(), bytes.size());
    return;
  }
  if (value.numel() == 0) return;  // netCDF holds no numeric attribute without a value
  const std::vector<std::byte> bytes = row_major_bytes(value);
  file.put_attribute(var, name, nc_class(value.cls()), bytes.data(), value.numel());
}

// Defines the variable or dimension `define(name)` under `name`, or, where that name is taken,
// under the first free of name_2, name_3, ...; the id.
template <class F>
int define_unique(const std::string& name, std::set<std::string>& taken, F&& define) {
  for (unsigned n = 1;; ++n) {
    const std::string candidate = n == 1 ? name : platform::netcdf_name_with_suffix(name, n);
    if (taken.count(candidate) != 0) continue;
    try {
      const int id = define(candidate);
      taken.insert(candidate);
      return id;
    } catch (const platform::NcNameInUse&) {
      taken.insert(candidate);  // equal to a name after Unicode normalisation
    }
  }
}

// The attributes of one variable (or of the file, for NcFile::kGlobal), each under the rule's
// name, each name once.
void put_attributes(NcFile& file, int var,
                    const std::vector<std::pair<std::string, const Array*>>& attributes,
                    std::set<std::string> taken) {
  for (const auto& attribute : attributes) {
    const Array& value = *attribute.second;
    define_unique(var == NcFile::kGlobal ? platform::netcdf_global_attribute_name(attribute.first)
                                         : platform::netcdf_attribute_name(attribute.first),
                  taken, [&](const std::string& n) {
                    put_attribute(file, var, n, value);
                    return 0;
                  });
  }
}

struct Variable {
  int id = -1;
  const Array* value = nullptr;
  std::vector<std::byte> bytes;  // row-major elements, for a value held in memory
};

const RecordDataSet* find_set(const std::vector<RecordDataSet>& sets, std::string_view name) {
  const RecordDataSet* found = nullptr;
  for (const RecordDataSet& set : sets) {
    if (set.name == name) found = &set;
  }
  return found;
}

// The time history's rows [r0, r0 + nr) and columns [c0, c0 + nc) row-major into `dst`.
void read_block(const Array& ts, std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc,
                std::byte* dst) {
  if (const rt::ElementSource* source = ts.source()) {
    source->read(r0, nr, c0, nc, dst, true);
    return;
  }
  const std::size_t size = rt::element_size(ts.cls());
  const auto* src = static_cast<const std::byte*>(ts.data());
  const std::size_t rows = ts.rows();
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t c = 0; c < nc; ++c) {
      std::memcpy(dst + (r * nc + c) * size, src + ((c0 + c) * rows + r0 + r) * size, size);
    }
  }
}

// Whether a value (an earlier data set of the time history's name, say) is read from its file as
// it is written, a block of rows at a time: when it comes from its file and is written with two
// dimensions.
bool streamed(const Array& value) { return value.source() != nullptr && value.rows() > 1; }

// The elements of a value held whole, row-major, as row_major_bytes gives them; one row read from
// its file is read now, its source checked unchanged.
std::vector<std::byte> value_bytes(const Array& value) {
  const rt::ElementSource* source = value.source();
  if (source == nullptr) return row_major_bytes(value);
  std::vector<std::byte> out(value.numel() * rt::element_size(value.cls()));
  source->check_unchanged();
  if (!out.empty()) read_block(value, 0, value.rows(), 0, value.cols(), out.data());
  source->check_unchanged();
  return out;
}

// Writes the elements of the time history `ts` to `var`, in blocks of whole rows (or of parts of
// one long row) at whole storage units of its source: the blocks are read (and their bytes put in
// order) on a few threads while the library writes the one before, in order, one at a time.
void write_time_series(NcFile& file, int var, const Array& ts, bool deflated,
                       platform::ProgressLine& progress) {
  const std::size_t rows = ts.rows(), cols = ts.cols();
  if (rows == 0 || cols == 0) return;
  const std::size_t size = rt::element_size(ts.cls());
  const rt::ElementSource* source = ts.source();
  const std::size_t unit_rows = source ? std::max<std::size_t>(source->unit_rows(), 1) : 1;
  const std::size_t unit_cols = source ? std::max<std::size_t>(source->unit_cols(), 1) : 1;
  std::size_t block_rows = std::max<std::size_t>(kBlockBytes / (cols * size), 1);
  if (unit_rows < rows) block_rows = std::max(unit_rows, block_rows / unit_rows * unit_rows);
  block_rows = std::min(block_rows, rows);
  std::size_t block_cols = cols;
  if (block_rows * cols * size > kBlockBytes) {  // rows longer than a block: parts of one
    block_cols = std::max<std::size_t>(kBlockBytes / size, 1);
    if (unit_cols < cols) block_cols = std::max(unit_cols, block_cols / unit_cols * unit_cols);
    block_cols = std::min(block_cols, cols);
    if (block_cols < cols) block_rows = 1;
  }
  struct Block {
    std::size_t r0, nr, c0, nc;
  };
  std::vector<Block> blocks;
  for (std::size_t r0 = 0; r0 < rows; r0 += block_rows) {
    for (std::size_t c0 = 0; c0 < cols; c0 += block_cols) {
      blocks.push_back({r0, std::min(block_rows, rows - r0), c0, std::min(block_cols, cols - c0)});
    }
  }
  // Deflating, the library's one thread is far slower than the reads: few blocks wait for it.
  OrderedPieces job = single_group_job(blocks.size(), block_rows * block_cols * size,
                                       deflated ? kDeflatedInFlightBytes : kInFlightBytes,
                                       kMaxThreads, 0, &platform::system_threads());
  job.make = [&](std::size_t p, std::string& out) {
    const Block& b = blocks[p];
    out.resize(b.nr * b.nc * size);
    read_block(ts, b.r0, b.nr, b.c0, b.nc, reinterpret_cast<std::byte*>(out.data()));
  };
  std::size_t next = 0;  // the block the next write holds: writes come one at a time, in order
  job.write = [&](std::string_view bytes) {
    const Block& b = blocks[next++];
    const std::size_t start[2] = {b.r0, b.c0}, count[2] = {b.nr, b.nc};
    file.write(var, start, count, bytes.data());
  };
  job.written = [&](std::size_t done) {
    const Block& b = blocks[done - 1];
    progress.update(b.r0 * cols + (b.c0 + b.nc) * b.nr, rows * cols);
  };
  if (source) source->check_unchanged();
  write_in_order(job);
  if (source) source->check_unchanged();
}

// The input's index of the last of `cols` columns.
std::uint64_t last_sample(const NetcdfRun& run, std::size_t cols) {
  return run.first_sample + (cols == 0 ? 0 : (cols - 1) * run.sample_step);
}

// The multiplier when the record holds one number there.
std::optional<double> multiplier_of(const rt::Record& pd) {
  if (!pd.has(schema::kTsMultiplier)) return std::nullopt;
  const Array& m = pd.get(schema::kTsMultiplier);
  if (m.is_char() || m.numel() != 1 || m.source() != nullptr) return std::nullopt;
  return m.at(0);
}

void write_file(NcFile& file, const rt::Record& pd, const NetcdfRun& run,
                platform::ProgressLine& progress) {
  const std::vector<RecordDataSet> sets =
      run.contents != nullptr ? file_data_sets(*run.contents, pd) : record_data_sets(pd);
  std::set<std::string> variables = {"tap", "sample", "time_series"};
  std::set<std::string> dimensions = {"tap", "sample"};

  const RecordDataSet* ts_set = find_set(sets, schema::kTimeSeries);
  const Array* ts = ts_set ? ts_set->value : nullptr;
  int ts_var = -1, tap_var = -1, sample_var = -1;
  std::vector<std::byte> tap_bytes;
  const Array* taps = nullptr;
  if (ts != nullptr) {
    const int tap_dim = file.add_dimension("tap", ts->rows());
    const int sample_dim = file.add_dimension("sample", ts->cols());
    if (const RecordDataSet* list = find_set(sets, schema::kTapPositionList);
        list != nullptr && !list->value->is_char() && list->value->numel() == ts->rows()) {
      taps = list->value;
      tap_var = file.add_variable("tap", nc_class(taps->cls()), std::span(&tap_dim, 1), {});
      tap_bytes = row_major_bytes(*taps);
    }
    const bool wide = last_sample(run, ts->cols()) > std::numeric_limits<std::int32_t>::max();
    sample_var = file.add_variable("sample", wide ? NcClass::kInt64 : NcClass::kInt32,
                                   std::span(&sample_dim, 1), {});
    platform::NcStorage storage;
    storage.no_fill = true;
    if (run.deflate > 0) {
      storage.chunk = {1, std::max<std::size_t>(std::min(ts->cols(), kMaxChunkSamples), 1)};
      storage.deflate = run.deflate;
    }
    const int dims[2] = {tap_dim, sample_dim};
    ts_var = file.add_variable("time_series", nc_class(ts->cls()), dims, storage);
    std::set<std::string> own;
    if (const std::optional<double> m = multiplier_of(pd)) {
      const double zero = 0.0;
      file.put_attribute(ts_var, "scale_factor", NcClass::kDouble, &*m, 1);
      file.put_attribute(ts_var, "add_offset", NcClass::kDouble, &zero, 1);
      own = {"scale_factor", "add_offset"};
    }
    for (const auto& [name, value] : ts_set->attributes) {
      if (name == "Units" && value->is_char()) {
        put_attribute(file, ts_var, "units", *value);
        own.insert("units");
      }
    }
    put_attributes(file, ts_var, ts_set->attributes, own);
  }

  std::vector<Variable> others;
  for (const RecordDataSet& set : sets) {
    if (&set == ts_set) continue;
    // The record holds File_Name from its start, an empty value until the file's replaces it.
    if (set.name == schema::kFileName && set.value->dims() == rt::Dims{0, 0}) continue;
    const std::string name = platform::netcdf_name(set.name);
    const rt::Dims dims = written_dims(*set.value);
    Variable v;
    v.value = set.value;
    v.id = define_unique(name, variables, [&](const std::string& var_name) {
      std::vector<int> ids;
      for (std::size_t k = 0; k < dims.size(); ++k) {
        const std::string dim = var_name + "_dim" + std::to_string(k);
        ids.push_back(define_unique(dim, dimensions, [&](const std::string& dim_name) {
          return file.add_dimension(dim_name, dims[k]);
        }));
      }
      platform::NcStorage storage;
      storage.no_fill = true;
      return file.add_variable(var_name, nc_class(set.value->cls()), ids, storage);
    });
    put_attributes(file, v.id, set.attributes, {});
    if (!streamed(*set.value)) v.bytes = value_bytes(*set.value);
    others.push_back(std::move(v));
  }

  file.put_attribute(NcFile::kGlobal, "source", NcClass::kChar, run.source.data(),
                     run.source.size());
  file.put_attribute(NcFile::kGlobal, "history", NcClass::kChar, run.history.data(),
                     run.history.size());
  if (run.contents != nullptr) {
    std::vector<std::pair<std::string, const Array*>> attributes;
    for (const rt::NamedValue& a : run.contents->attributes) {
      attributes.emplace_back(a.name, &a.value);
    }
    put_attributes(file, NcFile::kGlobal, attributes, {"source", "history"});
  }
  file.end_definitions();

  for (const Variable& v : others) {
    const rt::Dims dims = written_dims(*v.value);
    if (v.value->numel() == 0) continue;
    if (streamed(*v.value)) {
      platform::ProgressLine unseen(std::string(), false);
      write_time_series(file, v.id, *v.value, false, unseen);
      continue;
    }
    const std::vector<std::size_t> start(dims.size(), 0);
    file.write(v.id, start, dims, v.bytes.data());
  }
  if (ts == nullptr) return;
  if (taps != nullptr && ts->rows() > 0) {
    const std::size_t start = 0, count = ts->rows();
    file.write(tap_var, std::span(&start, 1), std::span(&count, 1), tap_bytes.data());
  }
  if (ts->cols() > 0) {
    std::vector<std::int64_t> samples(ts->cols());
    for (std::size_t c = 0; c < samples.size(); ++c) {
      samples[c] = static_cast<std::int64_t>(run.first_sample + c * run.sample_step);
    }
    std::vector<std::int32_t> narrow(samples.begin(), samples.end());
    const bool wide = last_sample(run, ts->cols()) > std::numeric_limits<std::int32_t>::max();
    const std::size_t start = 0, count = samples.size();
    file.write(sample_var, std::span(&start, 1), std::span(&count, 1),
               wide ? static_cast<const void*>(samples.data()) : narrow.data());
  }
  write_time_series(file, ts_var, *ts, run.deflate > 0, progress);
}

}  // namespace

void write_netcdf(const rt::Record& pd, const std::string& name, const NetcdfRun& run,
                  platform::SystemCalls& sys) {
  platform::OutputFile out(sys, platform::OutputFile::Temporary::kNamed);
  if (const int error = out.open(name, false); error != 0) {
    rt::raise("Could not open netCDF output file " + name + ": " + out.error_text(error));
  }
  platform::ProgressLine progress(name, run.progress, "Writing", run.progress_sink);
  {
    const std::unique_ptr<NcFile> file = platform::create_netcdf_file(out.temporary_path(), name);
    write_file(*file, pd, run, progress);
    file->close();
  }
  if (const int error = out.commit(); error != 0) {
    rt::raise("Error writing " + name + ": " + out.error_text(error));
  }
}

}  // namespace tapsift
