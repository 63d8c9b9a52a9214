#include "report/binary_bands.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "files/files.hpp"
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

void put_le16(char* p, std::int16_t v) {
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
  std::size_t width = std::max<std::size_t>(sizes.band_bytes / (kBytesPerValue * nr), 1);
  const std::uint64_t unit = source.unit_cols();
  // A column of units at a time; compressed units, decoded whole, each in one band.
  if (unit < nc || source.decodes_units()) width = std::max<std::size_t>(unit, width / unit * unit);
  width = std::min(width, nc);
  const RampedPieces bands(nc, width, unit < nc ? static_cast<std::size_t>(unit) : 1);
  ScratchBuffers<T> samples;

  const std::size_t band_bytes = nr * width * kBytesPerValue;
  OrderedPieces job = single_group_job(bands.count(), band_bytes, kInFlightBytes, kMaxThreads,
                                       sizes.threads, sizes.starter);
  job.make = [&](std::size_t p, std::string& out) {
    const std::size_t c0 = bands.begin(p);
    const std::size_t count = bands.size(p);
    const std::size_t n = nr * count;
    // Room for a full band from the first: the small first bands do not grow it piece by piece.
    out.reserve(2 * nr * width);
    out.resize(2 * n);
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
  job.write = write;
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
