#include "hdfload/isolated_load.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hdfload/load_hdf_file.hpp"
#include "hdfload/schema.hpp"
#include "hdfload/shared_record.hpp"
#include "platform/child_process.hpp"
#include "platform/console.hpp"
#include "platform/deferred_read.hpp"
#include "platform/direct_read.hpp"
#include "platform/hdf4_gateway.hpp"
#include "platform/hdf4_storage.hpp"
#include "platform/input_file.hpp"
#include "platform/read_limits.hpp"
#include "runtime/error.hpp"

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

// In the child: the load of the file the child itself opened and found regular. The gateway opens
// it by the name of the child's descriptor, while every message names `file`, as the user named
// it; every error says so (its file and the stage of the load).
std::string load_in_child(platform::HdfGateway& hdf, std::span<const Array> args,
                          const LoadOptions& options, const std::string& file,
                          platform::SharedArena& arena) {
  ArenaAllocator into_arena(arena);
  platform::InputFile input(file);
  // A name that cannot be opened is left to the loader, which says so in its own words.
  if (input.is_open()) {
    const platform::FileStatus status = input.status();
    if (!status.regular) rt::raise(not_regular(file, status), file, rt::Error::Stage::kOpen);
    const std::string reopen = input.reopen_name();
    if (!reopen.empty()) hdf.open_as(file, reopen);
  }
  // The time history, when read straight from the file, is read by the parent into memory of
  // its own: the child only finds where its bytes lie. Only it: the loader looks at the values
  // of other data sets (the tap list of a subset), and never at the time history's.
  std::vector<platform::DeferredRead> deferred;
  platform::defer_direct_reads(hdf, &deferred, schema::kTimeSeries);
  struct Undefer {
    platform::HdfGateway& hdf;
    ~Undefer() {
      platform::defer_direct_reads(hdf, nullptr, "");
      hdf.allocate_from(nullptr);
    }
  } undefer{hdf};
  // The gateway's values (the data sets, the time history among them) go straight into the
  // arena; the few the loader makes itself are copied in when the record is encoded.
  hdf.allocate_from(&into_arena);
  try {
    const rt::Record pd = load_hdf_file(hdf, args, options);
    return encode_shared_record(pd, arena, deferred);
  } catch (const rt::Error& e) {
    if (e.stage() != rt::Error::Stage::kNone) throw;
    rt::raise(e.what(), file, rt::Error::Stage::kLoad);
  } catch (const std::bad_alloc&) {
    rt::raise("Out of memory while reading " + (file.empty() ? "the file" : file) + ".", file,
              rt::Error::Stage::kLoad);
  }
}

// The child's record, with the reads it left to this process made.
rt::Record finish_record(const std::string& index, const platform::SharedArena& arena,
                         const std::string& file) {
  std::vector<DeferredField> deferred;
  rt::Record pd = decode_shared_record(index, arena, deferred);
  for (const DeferredField& field : deferred) {
    const Array& child_value = pd.get(field.name);
    const rt::ClassId cls = child_value.cls();
    rt::Dims dims = child_value.dims();
    const std::size_t bytes = child_value.numel() * rt::element_size(cls);
    pd.set(field.name,
           Array::adopt(cls, std::move(dims), platform::read_deferred(file, field.read, bytes)));
  }
  return pd;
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
                                  const LoadOptions& options) {
  const std::string file = args.empty() ? std::string() : args[0].text();
  const platform::FileStatus status = platform::file_status(file);
  using Stage = rt::Error::Stage;
  if (status.exists && !status.regular) rt::raise(not_regular(file, status), file, Stage::kOpen);

  platform::SharedArena arena(platform::physical_memory());
  if (!arena.ok()) {
    rt::raise(
        "Could not prepare the load of the file: " + std::string(std::strerror(arena.error())),
        file, Stage::kLoad);
  }
  platform::ChildBounds bounds = isolated_load_bounds(status.size, platform::physical_memory(),
                                                      std::getenv("TAPSIFT_LOAD_SECONDS"));
  bounds.output = &arena;
  platform::ProgressLine progress(file, options.progress && status.size > 0, "Reading");
  platform::ChildReads on_reads;
  if (options.progress) {
    on_reads = [&progress, size = status.size](std::uint64_t bytes) {
      progress.update(std::min<std::uint64_t>(bytes, size), size);
    };
  }
  const ChildOutcome child = platform::run_in_child(
      bounds,
      [&](platform::ChildChannel&) { return load_in_child(hdf, args, options, file, arena); },
      on_reads);

  const std::string seconds = std::to_string(child.code / 1000);
  switch (child.end) {
    case ChildOutcome::End::kReturned:
      return finish_record(child.text, arena, file);
    case ChildOutcome::End::kRaised:
      throw child.error();
    case ChildOutcome::End::kSignaled:
      rt::raise(
          failure(file, "the HDF library failed on it (signal " + std::to_string(child.code) + ")"),
          file, Stage::kLoad);
    case ChildOutcome::End::kExited:
      rt::raise(failure(file, "the HDF library failed on it (exit status " +
                                  std::to_string(child.code) + ")"),
                file, Stage::kLoad);
    case ChildOutcome::End::kCpuBound:
    case ChildOutcome::End::kIdleBound:
      rt::raise(failure(file, "the HDF library did not finish within " + seconds + " seconds"),
                file, Stage::kLoad);
    case ChildOutcome::End::kNoPipe:
      rt::raise("Could not prepare the load of the file: " + std::string(std::strerror(child.code)),
                file, Stage::kLoad);
    case ChildOutcome::End::kNoFork:
      rt::raise("Could not start the load of " + file + ": " + std::strerror(child.code), file,
                Stage::kLoad);
  }
  rt::raise("Internal error: the loader's result is malformed.");
}

}  // namespace tapsift
