// The decoder alone: inflates the time history of a file deflated as one stream with ISA-L, as
// the export reads it (pieces of 1 MB of the stream read from the file), into a buffer of 1 MB
// that is overwritten, and prints the bytes decoded. What a streamed export of such a file cannot
// beat.
// A time history in deflated chunks: each chunk read with pread and decoded with libdeflate into
// a buffer of its thread, on as many threads as the process has CPUs (sched_getaffinity: two
// under taskset -c 0,1), nothing written.
//
//   inflate_bench FILE [DATA_SET]      (default Time_Series)
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hdf4/direct_layout.hpp"
#include "hdf4/hdf4_gateway.hpp"

namespace {

int decode_chunks(const std::string& file, const tapsift::platform::DirectLayout& l) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  cpu_set_t set;
  const unsigned cpus =
      sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> in, out(l.unit_bytes());
    for (std::size_t k; (k = next.fetch_add(1)) < l.unit_offsets.size();) {
      in.resize(l.unit_lengths[k]);
      if (::pread(fd, in.data(), in.size(), static_cast<off_t>(l.unit_offsets[k])) !=
          static_cast<ssize_t>(in.size())) {
        failed = true;
        break;
      }
      std::size_t got = 0;
      if (libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &got) !=
          LIBDEFLATE_SUCCESS) {
        failed = true;
        break;
      }
      decoded += got;
    }
    libdeflate_free_decompressor(d);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < cpus; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(decoded.load()));
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: inflate_bench FILE [DATA_SET]\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::string name = argc > 2 ? argv[2] : "Time_Series";
  std::uint64_t offset = 0, length = 0;
  std::optional<tapsift::platform::DirectLayout> chunks;
  {
    auto hdf = tapsift::platform::make_hdf4_gateway();
    const auto sd = hdf->start(file);
    if (sd < 0) {
      std::fprintf(stderr, "inflate_bench: cannot open %s\n", file.c_str());
      return 1;
    }
    const auto info = hdf->fileinfo(sd);
    for (std::int32_t i = 0; i < info.ndatasets; ++i) {
      const auto id = hdf->select(sd, i);
      if (hdf->getinfo(id).name != name) continue;
      const auto layout = hdf->storage(id);
      if (layout && layout->deflated && layout->unit_offsets.size() > 1) {
        chunks = layout;
        break;
      }
      if (!layout || !layout->deflated || layout->unit_offsets.size() != 1) {
        std::fprintf(stderr, "inflate_bench: %s is not one deflated stream\n", name.c_str());
        return 1;
      }
      offset = layout->unit_offsets[0];
      length = layout->unit_lengths[0];
    }
    hdf->closeall();
  }
  if (chunks) return decode_chunks(file, *chunks);
  if (length == 0) {
    std::fprintf(stderr, "inflate_bench: no data set %s\n", name.c_str());
    return 1;
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<unsigned char> in(kPiece), out(kPiece);
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;
  std::uint64_t at = offset, left = length, decoded = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    if (state->avail_in == 0 && left != 0) {
      const std::size_t n = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
      if (::pread(fd, in.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return 1;
      at += n;
      left -= n;
      state->next_in = in.data();
      state->avail_in = static_cast<std::uint32_t>(n);
    }
    state->next_out = out.data();
    state->avail_out = static_cast<std::uint32_t>(out.size());
    const std::uint32_t had = state->avail_in;
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return 1;
    decoded += out.size() - state->avail_out;
    if (state->block_state != ISAL_BLOCK_FINISH && state->avail_out == out.size() &&
        state->avail_in == had) {
      return 1;  // cut short
    }
  }
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(decoded));
  return 0;
}
