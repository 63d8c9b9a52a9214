#include "hdfload/isolated_load.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "files/input_file.hpp"
#include "files/system_calls.hpp"
#include "hdf4/direct_read.hpp"
#include "hdf4/hdf4_storage.hpp"
#include "hdfload/load_hdf_file.hpp"
#include "hdfload/schema.hpp"
#include "hdfload/shared_record.hpp"
#include "processes/child_process.hpp"
#include "processes/read_limits.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"
#include "terminal/console.hpp"

namespace tapsift {

namespace {

using platform::ChildOutcome;
using rt::Array;

// CPU time of the load: 2 s, 1 s more per 32 MB of file and per 8 MB of data made. A good load
// takes a small fraction of that (about 1 s for a file of 614 MB, 2 s for a deflated file of
// 600 kB whose data takes 614 MB), while a loop on a damaged file makes no data.
constexpr std::chrono::seconds kCpuBase{2};
constexpr std::uint64_t kFileBytesPerCpuSecond = std::uint64_t{32} << 20;
constexpr std::chrono::milliseconds kCpuPerDataMB{125};
constexpr std::chrono::seconds kIdleSeconds{30};
// Heap the child may take beyond what it holds at the fork: the library's own buffers.
constexpr std::uint64_t kHeapAllowance = std::uint64_t{1} << 30;

std::string not_regular(const std::string& file, const platform::FileStatus& status) {
  return "Could not read " + file + ": it is " + status.kind + ", not a regular file.";
}

std::string failure(const std::string& file, const std::string& what) {
  return platform::damaged_file_message(file, what);
}

// The most the arena may map: all the memory the process may have, but under an address-space
// limit, which the mapping counts against whether it is used or not, a quarter of it, so that
// the threads and buffers of the reads and exports still find room.
std::uint64_t arena_bytes(const platform::MemoryBound& bound) {
  const bool address_space = std::string(bound.what) == "this process's address-space limit";
  return address_space ? bound.bytes / 4 : bound.bytes;
}

// What bounds the arena, for the message of an allocation it cannot make: "the values read
// whole share 95 MB, a quarter of this process's address-space limit (381 MB)".
std::string arena_room(const platform::MemoryBound& bound) {
  const bool quarter = arena_bytes(bound) != bound.bytes;
  return "the values read whole share " + rt::format_size(arena_bytes(bound)) +
         (quarter ? ", a quarter of " : ", ") + bound.what + " (" + rt::format_size(bound.bytes) +
         ")";
}

// A value of the child whose elements are read later, by the parent, as its plan says; reading
// it in the child is a fault of the program.
class PlannedElements final : public rt::ElementSource {
 public:
  explicit PlannedElements(const platform::DirectPlan& plan) : plan_(plan) {}
  void read(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, void*,
            bool) const override {
    rt::raise("Internal error: the time history was read before its file was opened.");
  }
  std::uint64_t unit_rows() const override { return plan_.layout.unit_rows; }
  std::uint64_t unit_cols() const override { return plan_.layout.unit_cols; }
  void check_unchanged() const override {}

 private:
  platform::DirectPlan plan_;
};

// The unnamed file a large time history the library decodes is put in by the load's child, in
// bands, and read from by the record's values: open for as long as one of them holds it.
class DecodedFile {
 public:
  DecodedFile(platform::SystemCalls& sys, int fd, std::string directory)
      : sys_(sys), fd_(fd), directory_(std::move(directory)) {}
  ~DecodedFile() { sys_.close(fd_); }
  DecodedFile(const DecodedFile&) = delete;
  DecodedFile& operator=(const DecodedFile&) = delete;
  int fd() const { return fd_; }
  const std::string& directory() const { return directory_; }

  // The file in `directory` (empty: $TMPDIR, or /tmp), or else in that one; null when neither
  // has room for an unnamed file (the library's time history is then read whole).
  static std::shared_ptr<DecodedFile> open(platform::SystemCalls& sys,
                                           const std::string& directory) {
    for (const std::string& dir : {directory, platform::temporary_directory()}) {
      if (dir.empty()) continue;
      const int fd = platform::open_unnamed_file(sys, dir);
      if (fd >= 0) return std::make_shared<DecodedFile>(sys, fd, dir);
    }
    return nullptr;
  }

 private:
  platform::SystemCalls& sys_;
  const int fd_;
  const std::string directory_;
};

// Whether the load reads a time history at all (neither skipped nor shape-only).
bool reads_time_series(std::span<const Array> args, const LoadOptions& options) {
  return !options.time_series_shape_only &&
         !(args.size() > 1 && rt::text_equals(rt::lower(args[1]), "n"));
}

// In the child: the time history of data set `sds_id`, block `block`, decoded by the library in
// bands of rows (whole rows of chunks where they fit a band) into `decoded` from byte `*end` on
// (moved past it), and its value, whose source `planned` is given the plan of its rows there;
// nullopt when the block is small enough to be read whole.
std::optional<Array> decode_into_file(
    platform::HdfGateway& hdf, platform::HdfId sds_id, const platform::HdfBlock& block,
    const LoadOptions& options, platform::SystemCalls& sys, const DecodedFile& decoded,
    std::uint64_t* end, const std::string& file, const std::string& name,
    std::vector<PlannedSource>& planned,
    std::vector<std::shared_ptr<const rt::ElementSource>>& sources);

// Why the HDF library could not open `file`, which the child tried to open as `input`: the
// system's reason when it cannot be opened by the name the library was given (no such file, too
// many open files), otherwise that its bytes are no HDF4 file the library can read.
std::string open_failure_detail(platform::SystemCalls& sys, const platform::InputFile& input,
                                const std::string& file) {
  if (!input.is_open()) return std::strerror(input.open_error());
  const std::string reopen = input.reopen_name();
  const platform::InputFile again(sys, reopen.empty() ? file : reopen);
  if (!again.is_open()) return std::strerror(again.open_error());
  return "the file is damaged or truncated, or it is not an HDF4 file";
}

// In the child: the load of the file the child itself opened and found regular. The gateway opens
// it by the name of the child's descriptor, while every message names `file`, as the user named
// it; every error says so (its file and the stage of the load).
std::string load_in_child(platform::HdfGateway& hdf, std::span<const Array> args,
                          const LoadOptions& options, const std::string& file,
                          const platform::FileStatus& first, platform::SystemCalls& sys,
                          platform::SharedArena& arena, const DecodedFile* decoded) {
  ArenaAllocator into_arena(arena, arena_room(platform::memory_bound()));
  platform::InputFile input(sys, file);
  // A name that cannot be opened is left to the loader, which says so in its own words.
  if (input.is_open()) {
    const platform::FileStatus status = input.status();
    if (!status.regular) rt::raise(not_regular(file, status));
    const std::string reopen = input.reopen_name();
    if (!reopen.empty()) hdf.open_as(file, reopen);
  }
  // The time history, when it lies in the file as it is, is read by the parent as it is
  // needed: the child only plans where its bytes lie. Only it: the loader looks at the values of
  // other data sets (the tap list of a subset), and never at the time history's.
  std::vector<PlannedSource> planned;
  std::vector<std::shared_ptr<const rt::ElementSource>> sources;
  LoadOptions load_options = options;
  load_options.why_not_opened = [&] { return open_failure_detail(sys, input, file); };
  load_options.direct_time_series = [&](const platform::DirectLayout& layout,
                                        const std::uint64_t start[2],
                                        const std::uint64_t edges[2]) -> std::optional<Array> {
    if (!input.is_open()) return std::nullopt;
    std::optional<platform::DirectPlan> plan =
        platform::plan_direct_read(sys, input.fd(), layout, start, edges);
    if (!plan) return std::nullopt;
    auto source = std::make_shared<const PlannedElements>(*plan);
    planned.push_back({source.get(), std::move(*plan)});
    sources.push_back(source);
    return Array::from_source(layout.cls, edges[0], edges[1], std::move(source));
  };
  std::uint64_t decoded_end = 0;
  if (decoded != nullptr) {
    load_options.library_time_series = [&](platform::HdfGateway& gateway, platform::HdfId sds_id,
                                           const platform::HdfDataSetInfo& info,
                                           const platform::HdfBlock& block) {
      return decode_into_file(gateway, sds_id, block, options, sys, *decoded, &decoded_end, file,
                              info.name, planned, sources);
    };
  }
  struct FromHeapAgain {
    platform::HdfGateway& hdf;
    ~FromHeapAgain() { hdf.allocate_from(nullptr); }
  } from_heap_again{hdf};
  // The gateway's values (the data sets) go straight into the arena; the few the loader makes
  // itself are copied in when the record is encoded.
  hdf.allocate_from(&into_arena);
  try {
    rt::FileContents contents;
    load_options.contents = options.contents != nullptr ? &contents : nullptr;
    const rt::Record pd = load_hdf_file(hdf, args, load_options);
    if (input.is_open()) platform::check_same_version(sys, input.fd(), file, first);
    return encode_shared_load(pd, load_options.contents, arena, planned);
  } catch (const std::bad_alloc&) {
    rt::raise("Out of memory while reading " + (file.empty() ? "the file" : file) + ".");
  }
}

std::optional<Array> decode_into_file(
    platform::HdfGateway& hdf, platform::HdfId sds_id, const platform::HdfBlock& block,
    const LoadOptions& options, platform::SystemCalls& sys, const DecodedFile& decoded,
    std::uint64_t* end, const std::string& file, const std::string& name,
    std::vector<PlannedSource>& planned,
    std::vector<std::shared_ptr<const rt::ElementSource>>& sources) {
  // A read of no row gives the class, and refuses damaged storage as a whole read would.
  const rt::ClassId cls = hdf.read_part(sds_id, block, 0, 0, 0, 0, nullptr);
  const auto rows = static_cast<std::uint64_t>(block.edges[0]);
  const auto cols = static_cast<std::uint64_t>(block.edges[1]);
  const std::uint64_t element = rt::element_size(cls);
  const std::uint64_t row_bytes = cols * element;
  if (platform::saturating_mul(rows, row_bytes) <= options.decoded_whole_up_to) return std::nullopt;
  std::uint64_t chunk_rows = 1, chunk_cols = cols;
  if (const std::optional<rt::DataSetStorage> storage = hdf.describe_storage(sds_id)) {
    if (storage->chunk.size() == 2 && storage->chunk[0] > 0 && storage->chunk[1] > 0) {
      chunk_rows = storage->chunk[0];
      chunk_cols = storage->chunk[1];
    }
  }
  const auto first_row = static_cast<std::uint64_t>(block.start[0]);
  const auto first_col = static_cast<std::uint64_t>(block.start[1]);
  const std::uint64_t band_bytes = options.decoded_band_bytes;
  // The end of the part from `at` of `step` elements along a dimension of chunks of `chunk`
  // that starts at `first` and ends at `size`: at the end of a chunk where the part spans whole
  // ones, at least one element on.
  const auto part_end = [](std::uint64_t at, std::uint64_t step, std::uint64_t chunk,
                           std::uint64_t first, std::uint64_t size) {
    std::uint64_t next = at + step;
    if (step >= chunk) next = (first + next) / chunk * chunk - first;
    return std::clamp(next, at + 1, size);
  };
  // Bands of whole rows (whole rows of chunks where a row of them fits a band); where it does
  // not, a row of chunks in parts of whole chunks across it, so that the library keeps only the
  // chunks of one part decoded.
  std::uint64_t part_rows = std::clamp<std::uint64_t>(band_bytes / row_bytes, 1, rows);
  std::uint64_t part_cols = cols;
  if (part_rows < chunk_rows && chunk_cols < cols) {
    part_rows = chunk_rows;
    part_cols = std::max(chunk_cols, band_bytes / (chunk_rows * element) / chunk_cols * chunk_cols);
  }
  const std::uint64_t part_bytes = std::min(part_rows, rows) * std::min(part_cols, cols) * element;
  std::unique_ptr<std::byte[]> part(new (std::nothrow) std::byte[part_bytes]);
  if (part == nullptr) {
    const platform::MemoryBound bound = platform::memory_bound();
    rt::raise("Out of memory: could not allocate " + std::to_string(part_bytes) +
              " bytes for a band of the decoded data set " + name + ": " + bound.what + " is " +
              rt::format_size(bound.bytes) + ".");
  }
  // Each value starts on a page of its own.
  const std::uint64_t offset = (*end + 4095) / 4096 * 4096;
  const auto write = [&](const std::byte* bytes, std::uint64_t count, std::uint64_t at) {
    if (const int error = platform::pwrite_all(sys, decoded.fd(), bytes, count, offset + at)) {
      rt::raise_with_detail("Could not write the decoded data set " + name + " of " + file +
                                " to a temporary file in " + decoded.directory(),
                            std::strerror(error));
    }
  };
  for (std::uint64_t r = 0; r < rows;) {
    const std::uint64_t r_end = part_end(r, part_rows, chunk_rows, first_row, rows);
    for (std::uint64_t c = 0; c < cols;) {
      const std::uint64_t c_end =
          part_cols == cols ? cols : part_end(c, part_cols, chunk_cols, first_col, cols);
      const std::uint64_t n = r_end - r, m = c_end - c;
      hdf.read_part(sds_id, block, r, n, c, m, part.get());
      if (m == cols) {
        write(part.get(), n * row_bytes, r * row_bytes);
      } else {
        for (std::uint64_t k = 0; k < n; ++k) {
          write(part.get() + k * m * element, m * element, (r + k) * row_bytes + c * element);
        }
      }
      c = c_end;
    }
    r = r_end;
  }
  *end = offset + rows * row_bytes;
  platform::DirectPlan plan;
  plan.layout = platform::plain_array_layout(cls, rows, cols, offset);
  plan.edges[0] = rows;
  plan.edges[1] = cols;
  auto source = std::make_shared<const PlannedElements>(plan);
  planned.push_back({source.get(), std::move(plan), true});
  sources.push_back(source);
  return Array::from_source(cls, rows, cols, std::move(source));
}

// The child's record (and contents, when asked), its values that come from the file given their
// sources on the file as this process opens it, or on the file it decoded them into.
rt::Record finish_record(const std::string& answer, const platform::SharedArena& arena,
                         const std::string& file, const platform::FileStatus& first,
                         platform::SystemCalls& sys, rt::FileContents* contents,
                         const std::shared_ptr<DecodedFile>& decoded) {
  return decode_shared_load(
      answer, arena,
      [&](const DirectField& field) {
        const platform::DirectPlan& plan = field.plan;
        if (field.decoded) {
          if (decoded == nullptr) rt::raise("Internal error: the loader's result is malformed.");
          return Array::from_source(
              plan.layout.cls, plan.edges[0], plan.edges[1],
              platform::open_decoded_file(sys, decoded->fd(), plan.layout.unit_offsets[0],
                                          plan.layout.cls, plan.edges[0], plan.edges[1], decoded));
        }
        return Array::from_source(
            field.plan.layout.cls, field.plan.edges[0], field.plan.edges[1],
            platform::open_direct_source(sys, file, first, field.plan, field.name));
      },
      contents);
}

}  // namespace

platform::ChildBounds isolated_load_bounds(std::uint64_t file_size, std::uint64_t memory_bytes,
                                           const char* idle_seconds) {
  platform::ChildBounds bounds;
  bounds.cpu = kCpuBase + std::chrono::seconds(std::min<std::uint64_t>(
                              file_size / kFileBytesPerCpuSecond, std::uint64_t{1} << 30));
  bounds.cpu_per_output_mb = kCpuPerDataMB;
  bounds.idle = kIdleSeconds;
  if (idle_seconds != nullptr) {
    const int seconds = std::atoi(idle_seconds);
    if (seconds > 0) bounds.idle = std::chrono::seconds(seconds);
  }
  const std::uint64_t by_file = platform::saturating_mul(4, file_size);
  bounds.heap_allowance =
      std::min(memory_bytes / 2,
               by_file > UINT64_MAX - kHeapAllowance ? UINT64_MAX : kHeapAllowance + by_file);
  return bounds;
}

rt::Record load_hdf_file_isolated(platform::HdfGateway& hdf, std::span<const Array> args) {
  return load_hdf_file_isolated(hdf, args, LoadOptions{});
}

rt::Record load_hdf_file_isolated(platform::HdfGateway& hdf, std::span<const Array> args,
                                  const LoadOptions& options, platform::SystemCalls& sys) {
  const std::string file = args.empty() ? std::string() : args[0].text();
  const platform::FileStatus status = sys.stat(file);
  if (status.exists && !status.regular) rt::raise(not_regular(file, status));

  platform::SharedArena arena(arena_bytes(platform::memory_bound()));
  if (!arena.ok()) {
    rt::raise("Could not prepare the load of the file: " +
              std::string(std::strerror(arena.error())));
  }
  platform::ChildBounds bounds = isolated_load_bounds(status.size, platform::memory_bound().bytes,
                                                      std::getenv("TAPSIFT_LOAD_SECONDS"));
  bounds.output = &arena;
  // Only a load that reads a time history may need the decoded file.
  std::shared_ptr<DecodedFile> decoded =
      reads_time_series(args, options) ? DecodedFile::open(sys, options.decode_directory) : nullptr;
  platform::ProgressLine progress(file, options.progress && status.size > 0, "Reading");
  platform::ChildReads on_reads;
  if (options.progress) {
    on_reads = [&progress, size = status.size](std::uint64_t bytes) {
      progress.update(std::min<std::uint64_t>(bytes, size), size);
    };
  }
  const auto run = [&] {
    bounds.output_file = decoded != nullptr ? decoded->fd() : -1;
    return platform::run_in_child(
        sys, bounds,
        [&](platform::ChildChannel&) {
          return load_in_child(hdf, args, options, file, status, sys, arena, decoded.get());
        },
        on_reads);
  };
  ChildOutcome child = run();
  if (child.end == ChildOutcome::End::kNoPipe && decoded != nullptr) {
    // The decoded file took a descriptor the load needs more: it goes without.
    decoded = nullptr;
    child = run();
  }

  const std::string seconds = std::to_string(child.code / 1000);
  switch (child.end) {
    case ChildOutcome::End::kReturned:
      return finish_record(child.text, arena, file, status, sys, options.contents, decoded);
    case ChildOutcome::End::kRaised:
      throw child.error();
    case ChildOutcome::End::kSignaled:
      rt::raise(failure(
          file, "the HDF library failed on it (signal " + std::to_string(child.code) + ")"));
    case ChildOutcome::End::kExited:
      rt::raise(failure(
          file, "the HDF library failed on it (exit status " + std::to_string(child.code) + ")"));
    case ChildOutcome::End::kCpuBound:
    case ChildOutcome::End::kIdleBound:
      rt::raise(failure(file, "the HDF library did not finish within " + seconds + " seconds"));
    case ChildOutcome::End::kNoPipe:
      rt::raise("Could not prepare the load of the file: " +
                std::string(std::strerror(child.code)));
    case ChildOutcome::End::kNoFork:
      rt::raise("Could not start the load of " + file + ": " + std::strerror(child.code));
  }
  rt::raise("Internal error: the loader's result is malformed.");
}

}  // namespace tapsift
