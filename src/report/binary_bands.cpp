#include "report/binary_bands.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "kernels/sixteen_bit_samples.hpp"
#include "processes/threads.hpp"
#include "report/ordered_writer.hpp"
#include "report/scratch_buffers.hpp"
#include "report/sixteen_bit.hpp"

namespace tapsift {

namespace {

constexpr unsigned kMaxThreads = 8;
// Bands made and not yet written, with their samples, hold about this many bytes at most.
constexpr std::size_t kInFlightBytes = std::size_t{32} << 20;

// Used only where the machine is not little-endian.
[[maybe_unused]] void put_le16(char* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<char>(u & 0xFF);
  p[1] = static_cast<char>(u >> 8);
}

template <class T>
std::size_t write_typed(const rt::ElementSource& source, std::size_t nr, std::size_t nc,
                        const BandSizes& sizes, const std::function<void(std::string_view)>& write,
                        std::atomic<std::uint64_t>* misfits,
                        const std::function<void(std::size_t, std::size_t)>& progress) {
  // Samples are read straight into the band when they are its bytes already.
  constexpr bool kSame =
      std::is_same_v<T, std::int16_t> && std::endian::native == std::endian::little;
  // A band and the values it is made of hold band_bytes, so that as many bands are made at once
  // for every class.
  constexpr std::size_t kBytesPerValue = 2 + (kSame ? 0 : sizeof(T));
  // Decoded units the source keeps for these reads (units the bands cross in part of their
  // rows) share the bytes in flight with the bands, each then read through buffers about half
  // its size again (the pieces of its rows, the units decoded for it): such bands are narrower,
  // a column of units where it fits, so that several are made at once where they fit.
  const std::size_t kept = static_cast<std::size_t>(
      std::min<std::uint64_t>(source.kept_bytes(0, nr), kInFlightBytes / 2));
  const std::size_t wanted =
      kept == 0 ? sizes.band_bytes : std::min(sizes.band_bytes, (kInFlightBytes - kept) / 4);
  std::size_t width = std::max<std::size_t>(wanted / (kBytesPerValue * nr), 1);
  const std::uint64_t unit = source.unit_cols();
  // A column of units at a time; compressed units, decoded whole, each in one band.
  if (unit < nc || source.decodes_units()) width = std::max<std::size_t>(unit, width / unit * unit);
  width = std::min(width, nc);
  const RampedPieces bands(nc, width, unit < nc ? static_cast<std::size_t>(unit) : 1);
  ScratchBuffers<T> samples;

  const std::size_t band_bytes = nr * width * kBytesPerValue;
  const std::size_t band_cost = kept == 0 ? band_bytes : band_bytes / 2 * 3;
  const std::size_t in_flight = kInFlightBytes - kept;
  OrderedPieces job = single_group_job(bands.count(), band_cost, in_flight, kMaxThreads,
                                       sizes.threads, sizes.starter);
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t c0 = bands.begin(p);
    const std::size_t count = bands.size(p);
    const std::size_t n = nr * count;
    // Room for a full band from the first: the small first bands do not grow it piece by piece.
    // The band is its first 2 * n bytes (job.write cuts it there): a text that held a larger
    // band is not cut, so that filling it again zeroes nothing.
    out.reserve(2 * nr * width);
    if (out.size() < 2 * n) out.resize(2 * n);
    if constexpr (kSame) {
      source.read(0, nr, c0, count, out.data(), false);
    } else {
      auto lease = samples.lease(n);
      source.read(0, nr, c0, count, lease.data(), false);
      auto* band = reinterpret_cast<std::int16_t*>(out.data());
      const std::uint64_t band_misfits = kernels::to_samples(lease.data(), n, band);
      if (misfits != nullptr) misfits->fetch_add(band_misfits, std::memory_order_relaxed);
      if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < n; ++i) put_le16(&out[2 * i], band[i]);
      }
    }
  };
  std::size_t next = 0;  // the band the next write holds: writes come one at a time, in order
  job.write = [&](std::string_view text) { write(text.substr(0, 2 * nr * bands.size(next++))); };
  if (progress) {
    job.written = [&](std::size_t done) { progress(bands.begin(done) * nr, nr * nc); };
  }
  write_in_order(job);
  return nr * nc;
}

}  // namespace

std::size_t write_int16_bands(const rt::ElementSource& source, rt::ClassId cls, std::size_t rows,
                              std::size_t cols, const BandSizes& sizes,
                              const std::function<void(std::string_view)>& write,
                              std::atomic<std::uint64_t>* misfits,
                              const std::function<void(std::size_t, std::size_t)>& progress) {
  if (rows == 0 || cols == 0) return 0;
  return rt::visit_class(cls, [&](auto tag) {
    using T = decltype(tag);
    return write_typed<T>(source, rows, cols, sizes, write, misfits, progress);
  });
}

}  // namespace tapsift
