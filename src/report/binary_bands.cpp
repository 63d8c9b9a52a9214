#include "report/binary_bands.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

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

// A band of rows of a streamed source, with its samples, holds about this many bytes; two are
// live at once (one read, one written).
constexpr std::size_t kRowBandBytes = std::size_t{16} << 20;

// Used only where the machine is not little-endian.
[[maybe_unused]] void put_le16(char* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<char>(u & 0xFF);
  p[1] = static_cast<char>(u >> 8);
}

// The bytes of the values of `n` values of class T at `values` as little-endian 16-bit samples
// into `out`, misfits counted.
template <class T>
void to_band(const T* values, std::size_t n, std::string& out,
             std::atomic<std::uint64_t>* misfits) {
  auto* band = reinterpret_cast<std::int16_t*>(out.data());
  const std::uint64_t band_misfits = kernels::to_samples(values, n, band);
  if (misfits != nullptr) misfits->fetch_add(band_misfits, std::memory_order_relaxed);
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < n; ++i) put_le16(&out[2 * i], band[i]);
  }
}

// write_typed of a source that streams its rows: bands of rows read in order on the calling
// thread, each written in pieces at their offsets by a second thread (by the calling one when it
// cannot start) while the next is read.
template <class T>
std::size_t write_row_bands(const rt::ElementSource& source, std::size_t nr, std::size_t nc,
                            const BandSizes& sizes, const WriteAt& write_at,
                            std::atomic<std::uint64_t>* misfits,
                            const std::function<void(std::size_t, std::size_t)>& progress) {
  constexpr bool kSame =
      std::is_same_v<T, std::int16_t> && std::endian::native == std::endian::little;
  constexpr std::size_t kBytesPerValue = 2 + (kSame ? 0 : sizeof(T));
  const std::size_t budget = std::min(sizes.band_bytes * 2, kRowBandBytes);
  const std::size_t band_rows = std::clamp<std::size_t>(budget / (kBytesPerValue * nc), 1, nr);
  const std::size_t bands = (nr + band_rows - 1) / band_rows;
  ScratchBuffers<T> samples;

  struct Slot {
    std::string out;
    std::size_t band = 0;
    bool full = false;
  };
  Slot slots[2];
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::exception_ptr failure;

  auto put = [&](const Slot& slot) {
    const std::size_t r0 = slot.band * band_rows;
    const std::size_t n = std::min(band_rows, nr - r0);
    // The band holds each sample's n values consecutive (column order of its rows).
    for (std::size_t c = 0; c < nc; ++c) {
      write_at(2 * (static_cast<std::uint64_t>(c) * nr + r0),
               std::string_view(slot.out.data() + 2 * n * c, 2 * n));
    }
    if (progress) progress((r0 + n) * nc, nr * nc);
  };
  auto writer = [&] {
    try {
      for (std::size_t b = 0; b < bands; ++b) {
        Slot& slot = slots[b % 2];
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return slot.full || stop; });
          if (!slot.full) return;
        }
        put(slot);
        const std::lock_guard<std::mutex> lock(mutex);
        slot.full = false;
        changed.notify_all();
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
      changed.notify_all();
    }
  };
  std::thread thread;
  const bool started = bands > 1 && sizes.starter->start(thread, writer) == 0;
  try {
    for (std::size_t b = 0; b < bands; ++b) {
      Slot& slot = slots[b % 2];
      if (started) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !slot.full || stop; });
        if (stop) break;
      }
      const std::size_t r0 = b * band_rows;
      const std::size_t n = std::min(band_rows, nr - r0);
      slot.out.resize(2 * n * nc);
      slot.band = b;
      if constexpr (kSame) {
        source.read(r0, n, 0, nc, slot.out.data(), false);
      } else {
        auto lease = samples.lease(n * nc);
        source.read(r0, n, 0, nc, lease.data(), false);
        to_band(lease.data(), n * nc, slot.out, misfits);
      }
      if (!started) {
        put(slot);
        continue;
      }
      const std::lock_guard<std::mutex> lock(mutex);
      slot.full = true;
      changed.notify_all();
    }
  } catch (...) {
    if (started) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
      }
      thread.join();
    }
    throw;
  }
  if (started) {
    thread.join();
    if (failure) std::rethrow_exception(failure);
  }
  return nr * nc;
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
                              const std::function<void(std::size_t, std::size_t)>& progress,
                              const WriteAt& write_at) {
  if (rows == 0 || cols == 0) return 0;
  return rt::visit_class(cls, [&](auto tag) {
    using T = decltype(tag);
    if (write_at && source.streams_rows()) {
      return write_row_bands<T>(source, rows, cols, sizes, write_at, misfits, progress);
    }
    return write_typed<T>(source, rows, cols, sizes, write, misfits, progress);
  });
}

}  // namespace tapsift
