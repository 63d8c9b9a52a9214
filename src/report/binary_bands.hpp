#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "processes/threads.hpp"
#include "runtime/array.hpp"
#include "runtime/element_source.hpp"

namespace tapsift {

// How the bands of a streamed binary export are cut; the defaults suit large exports, tests use
// small ones.
struct BandSizes {
  // Bytes of 16-bit output per band at most (at least one column of samples, and whole storage
  // units of the source where it has more than one across).
  std::size_t band_bytes = std::size_t{8} << 20;
  // Threads, each holding the band it made until its turn to write it; 0: the thread rule, as
  // many as about 32 MB of bands allow.
  unsigned threads = 0;
  // Starts the threads besides the calling one; one that cannot be started is done without.
  platform::ThreadStarter* starter = &platform::system_threads();
};

// Writes the rows-by-cols value of class `cls` whose elements come from `source` (rows and cols
// more than 0) in element order (column order: a sample of every tap, then the next sample) as
// little-endian signed 16-bit integers, exactly as platform::fwrite_int16 writes an array value,
// handing the bytes to `write` in order. Bands of consecutive columns across all rows are read
// from the source in column order (per row, transposed by the reorder kernel), converted and
// written in order, on a few threads; no array of the value is made. The first exception of a
// read or of `write` is passed on, after which nothing more is written. Returns the number of
// values written. With `misfits`, each band's values that 16 bits do not hold exactly
// (fits_16_bit) are counted into it as the band is made; `progress(done, total)`, when set, is
// told the values written so far after each band. Every band reads every row: a source that
// streams its rows (streams_rows) would be decoded again for each, so it is given as its
// decoded_copy.
std::size_t write_int16_bands(
    const rt::ElementSource& source, rt::ClassId cls, std::size_t rows, std::size_t cols,
    const BandSizes& sizes, const std::function<void(std::string_view)>& write,
    std::atomic<std::uint64_t>* misfits = nullptr,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});

}  // namespace tapsift
